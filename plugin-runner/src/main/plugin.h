// Loading a plugin (init) and running its computation functions (call) within their budgets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "load_log.h"
#include "runtime.h"

namespace runner {

struct LoadedPlugin {
    std::optional<Json> stop_record;
    std::unique_ptr<PluginInstance>
        plugin;  // the store with its HostState, and the instance with its exports
};

struct InitSuccess {
    LoadedPlugin loaded;
    Json ok;
};

// Answers an init message: a new plugin with its ok value, or an error object.
std::expected<InitSuccess, Json> handle_init(const Json& message, std::string_view runtime_hash,
                                             const std::optional<LoadLog>& load_log, PluginWorld& world,
                                             const ParentLink& parent, const CancelFlag& cancel);

// Answers a call message for the loaded plugin: the ok value or an error object.
std::expected<Json, Json> handle_call(LoadedPlugin& loaded, std::string_view fn, const Json& args);

// Prepares the store for one call: deadline, stop cause, cancel flag, fuel, epoch deadline.
void arm_call_budget(LoadedPlugin& loaded, std::uint64_t fuel);

// The {kind, message} object for a guest call that did not end normally.
Json stop_reason(const HostState& state, const GuestFailure& failure);

// The member's text, or the empty text.
std::string string_arg(const Json& args, std::string_view name);

// Parses a guest's JSON text under the frame rules; null when it does not parse.
Json parse_guest_json(std::string_view text);

}  // namespace runner
