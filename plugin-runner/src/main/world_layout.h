// What the runner links and looks up, in its fixed order: the WASI 0.2 interfaces, the plugin world's
// interfaces and the five exports of the runtime component. The runtime adapter registers and finds exactly
// these.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace runner {

inline constexpr std::string_view kWasiVersion = "0.2.12";

// The 27 WASI interfaces, in the order they are added to the linker (each "@" + kWasiVersion).
inline constexpr std::array<std::string_view, 27> kWasiInterfaces = {
    "wasi:io/error",
    "wasi:io/poll",
    "wasi:io/streams",
    "wasi:clocks/wall-clock",
    "wasi:clocks/monotonic-clock",
    "wasi:filesystem/preopens",
    "wasi:random/random",
    "wasi:random/insecure",
    "wasi:random/insecure-seed",
    "wasi:cli/exit",
    "wasi:cli/environment",
    "wasi:cli/stdin",
    "wasi:cli/stdout",
    "wasi:cli/stderr",
    "wasi:cli/terminal-input",
    "wasi:cli/terminal-output",
    "wasi:cli/terminal-stdin",
    "wasi:cli/terminal-stdout",
    "wasi:cli/terminal-stderr",
    "wasi:sockets/tcp-create-socket",
    "wasi:sockets/instance-network",
    "wasi:sockets/network",
    "wasi:sockets/ip-name-lookup",
    "wasi:filesystem/types",
    "wasi:sockets/tcp",
    "wasi:sockets/udp",
    "wasi:sockets/udp-create-socket",
};

// The plugin world's interfaces in the order of the world's imports; each is "tovrin:plugin/<name>@0.1.0".
inline constexpr std::array<std::string_view, 13> kPluginWorldInterfaces = {
    "types", "notes", "store",   "writes", "steps",        "ai",      "log",
    "net",   "files", "suggest", "act",    "conversation", "propose",
};

// The functions of `notes`, registered one by one in this order.
inline constexpr std::array<std::string_view, 11> kNotesFunctions = {
    "block",  "children",  "facts",          "facts-pointing-at", "block-ids", "own-block-ids",
    "values", "entity-id", "is-user-origin", "due-mention",       "depend",
};

inline std::string plugin_world_instance(std::string_view interface) {
    return "tovrin:plugin/" + std::string(interface) + "@0.1.0";
}

inline constexpr std::string_view kRuntimeInstance = "tovrin:plugin/runtime@0.1.0";
inline constexpr std::string_view kComputationsInstance = "tovrin:plugin/computations@0.1.0";

// Where the five exports sit: their positions inside the two exported instances.
struct WorldExportPositions {
    std::size_t init = 0;
    std::size_t manifest = 0, keys = 0, load = 0, run = 0;
};

// Finds the exports in a component's exported instances (instance name → its export names in order), with the
// texts a start fails with when one is missing.
inline platform::Result<WorldExportPositions> find_world_exports(
    const std::map<std::string, std::vector<std::string>, std::less<>>& instances) {
    auto find_instance = [&](std::string_view name) -> platform::Result<const std::vector<std::string>*> {
        auto it = instances.find(name);
        if (it == instances.end())
            return platform::fail("no exported instance named `" + std::string(name) + "`");
        return &it->second;
    };
    auto position = [](const std::vector<std::string>& exports, std::string_view instance,
                       std::string_view name) -> platform::Result<std::size_t> {
        for (std::size_t i = 0; i < exports.size(); ++i) {
            if (exports[i] == name) return i;
        }
        return platform::fail("instance export `" + std::string(instance) + "` does not have export `" +
                              std::string(name) + "`");
    };
    WorldExportPositions out;
    auto runtime = find_instance(kRuntimeInstance);
    if (!runtime) return std::unexpected(runtime.error());
    auto init = position(**runtime, kRuntimeInstance, "init");
    if (!init) return std::unexpected(init.error());
    out.init = *init;
    auto computations = find_instance(kComputationsInstance);
    if (!computations) return std::unexpected(computations.error());
    std::size_t* slots[] = {&out.manifest, &out.keys, &out.load, &out.run};
    std::string_view names[] = {"manifest", "keys", "load", "run"};
    for (int i = 0; i < 4; ++i) {
        auto p = position(**computations, kComputationsInstance, names[i]);
        if (!p) return std::unexpected(p.error());
        *slots[i] = *p;
    }
    return out;
}

}  // namespace runner
