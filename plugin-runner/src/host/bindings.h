// The plugin world's host functions on the component linker: every function of the world's interfaces,
// registered under its WIT name with its type, its arguments written as JSON for the parent and the parent's
// reply read back into the function's result.
#pragma once

#include <memory>

#include "../main/host_state.h"
#include "wasm/component/linker.h"
#include "wasm/component/resources.h"
#include "wasm/wasi/ctx.h"

namespace runner {

// What a plugin's store holds: the runner's HostState, the WASI context and the resource table.
struct StoreData {
    std::unique_ptr<HostState> state;
    std::unique_ptr<wasm::wasi::WasiCtx> wasi;
    wasm::component::ResourceTable table;
};

// The plugin world's record of one `own-block-stream`: the parent's stream number (0 for a stream that
// cannot write) and whether it was done or cancelled.
struct OwnBlockStream {
    std::uint64_t id = 0;
    bool finished = false;
};

// Links WASI, then the plugin world's interfaces in their fixed order; the first failure ends it.
wasm::Result<void> add_world_to_linker(wasm::component::Linker& linker);

// The WASI context of one plugin: nothing to read, output discarded, standard error to the runner's own,
// no network, random bytes from the operating system. Its monotonic clock is the system's, except that a
// sleep (a guest's timer) ends early, trapping the guest, once `budget` is cancelled or past its deadline:
// guest code does not reach an epoch check while it sleeps.
wasm::Result<std::unique_ptr<wasm::wasi::WasiCtx>> build_wasi_ctx(HostState& budget);

}  // namespace runner
