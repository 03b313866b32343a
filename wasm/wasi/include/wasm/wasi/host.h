// The WASI 0.2 host bound to the component linker: the 27 interfaces of WASI 0.2 at version 0.2.12 with their
// resources, each function registered under its WIT name with its type.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "wasm/component/linker.h"
#include "wasm/component/resources.h"
#include "wasm/wasi/ctx.h"

namespace wasm::wasi {

// What the host functions work on: the guest's WASI context and the store's resource table.
struct WasiView {
    WasiCtx* ctx = nullptr;
    component::ResourceTable* table = nullptr;
};

// Gives the WASI view of a call from the store's data (the embedder's host state).
using WasiAccessor = std::function<WasiView(component::Caller&)>;

inline constexpr const char* kWasiVersion = "0.2.12";

// One interface as registered: its full name, its resources and functions.
struct InterfaceDef {
    std::string name;  // "wasi:io/error@0.2.12"
    std::vector<component::HostResourceDef> resources;
    std::vector<component::HostFuncDef> funcs;
};

// The 27 interfaces in registration order: io (error, poll, streams), clocks (wall-clock, monotonic-clock),
// filesystem/preopens, random (random, insecure, insecure-seed), cli (exit, environment, stdin, stdout,
// stderr, terminal-input, terminal-output, terminal-stdin, terminal-stdout, terminal-stderr),
// sockets (tcp-create-socket, instance-network, network, ip-name-lookup), filesystem/types, sockets (tcp, udp,
// udp-create-socket). Resource types are fresh for each call.
std::vector<InterfaceDef> wasi_interfaces(WasiAccessor access);

// Registers every interface of `wasi_interfaces` in the linker, in order. The first failure (such as a name
// already defined) is returned.
Result<void> add_to_linker(component::Linker& linker, WasiAccessor access);

}  // namespace wasm::wasi
