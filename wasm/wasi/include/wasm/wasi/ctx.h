// The WASI context of one guest: its standard streams, environment, clocks, random sources and network
// switches, and the builder that makes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wasm/core/error.h"
#include "wasm/wasi/clocks.h"
#include "wasm/wasi/io.h"

namespace wasm::wasi {

// Fills the span from the operating system's secure random source. The embedder provides it (this library
// is portable C++ and has no access to the operating system's source of its own).
using SecureRandomSource = std::function<Result<void>(std::span<uint8_t>)>;

// The default insecure generator (xoshiro256**), seeded once from the secure source.
class InsecureRandom {
public:
    explicit InsecureRandom(std::array<uint64_t, 4> seed);
    uint64_t next_u64();
    std::vector<uint8_t> bytes(uint64_t len);

private:
    std::array<uint64_t, 4> s_;
};

// The largest `len` a guest may ask of the random interfaces at once; more is an error (the guest traps).
inline constexpr uint64_t kMaxRandomBytes = 64u << 20;

// Which network uses are allowed. Every one is off in this host: it offers no network at all, and every
// socket and name lookup operation is refused with a WASI error code.
struct NetworkSwitches {
    bool ip_name_lookup = false;
    bool udp = false;
    bool tcp = false;
};

class WasiCtx {
public:
    // cli
    std::shared_ptr<InputSource> stdin_source;
    std::shared_ptr<OutputSink> stdout_sink;
    std::shared_ptr<OutputSink> stderr_sink;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::optional<std::string> initial_cwd;
    // clocks
    std::shared_ptr<MonotonicClock> monotonic;
    std::shared_ptr<WallClock> wall;
    // random
    SecureRandomSource secure_random;
    std::unique_ptr<InsecureRandom> insecure_random;
    std::pair<uint64_t, uint64_t> insecure_seed{0, 0};
    // sockets
    NetworkSwitches network;

    // `wasi:random/random` semantics: `len` bytes from the secure source.
    Result<std::vector<uint8_t>> random_bytes(uint64_t len);
    Result<uint64_t> random_u64();
    Result<std::vector<uint8_t>> insecure_random_bytes(uint64_t len);
};

// Starts from the plugin defaults: empty standard input, standard output and standard error discarded, no
// preopened directories, no environment, no arguments, no working directory, the system clocks, every network
// use off. The secure random source is the one the embedder gives; the insecure generator and the insecure seed
// are drawn from it when the context is built.
class WasiCtxBuilder {
public:
    explicit WasiCtxBuilder(SecureRandomSource secure_random);
    WasiCtxBuilder& stdout_sink(std::shared_ptr<OutputSink> s);
    WasiCtxBuilder& stderr_sink(std::shared_ptr<OutputSink> s);
    // Standard error goes to the process's own standard error.
    WasiCtxBuilder& inherit_stderr();
    WasiCtxBuilder& monotonic_clock(std::shared_ptr<MonotonicClock> c);
    WasiCtxBuilder& wall_clock(std::shared_ptr<WallClock> c);
    // Switches off name lookup, UDP and TCP (they are off from the start; this states it where it matters).
    WasiCtxBuilder& deny_network();
    // Fails when the secure source cannot seed the insecure generator.
    Result<std::unique_ptr<WasiCtx>> build();

private:
    std::unique_ptr<WasiCtx> ctx_;
};

}  // namespace wasm::wasi
