/*
 * Turns an init message into a running plugin, and a call message into the answer of one of its
 * exports. Init checks the source, logs the load, fills a host state and instantiates the plugin
 * with it; each call then renews the budget in that same state before it enters the guest. When
 * the guest is stopped, the reason is worked out from what the host state recorded and from the
 * trap. A stop during a call is kept with the plugin and ends its use, while an error the guest
 * returns itself does not.
 */
#include "plugin.h"

namespace runner {
namespace json = platform::json;

std::string string_arg(const Json& args, std::string_view name) {
    const std::string* s = json::string_member(args, name);
    return s ? *s : std::string();
}

Json parse_guest_json(std::string_view text) {
    auto value = json::parse(text);
    return value ? std::move(*value) : Json(nullptr);
}

// The order decides which cause is named when several hold: a recorded memory request comes first,
// then cancellation, the deadline and fuel, and the failure's own text is the last resort. Sizes
// are rounded down to whole MiB, so 1572864 bytes shows as 1.
Json stop_reason(const HostState& state, const GuestFailure& failure) {
    if (state.memory_asked) {
        return error_object("memory", "stopped: it asked for " + std::to_string(*state.memory_asked >> 20) +
                                          " MiB of memory; its limit is " +
                                          std::to_string(state.limits.memory_bytes >> 20) + " MiB");
    }
    if (state.stop_cause == StopCause::Cancelled)
        return error_object("cancelled", "stopped: cancelled by the host");
    if (state.stop_cause == StopCause::Deadline) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.limits.time).count();
        return error_object("deadline", "stopped: it ran longer than " + std::to_string(ms) + " ms");
    }
    if (failure.first_trap == TrapCode::OutOfFuel) {
        return error_object("fuel", "stopped: it used up its fuel (a loop that doesn't end?)");
    }
    return error_object("trap", failure.error.long_form());
}

std::expected<InitSuccess, Json> handle_init(const Json& message, std::string_view runtime_hash,
                                             const std::optional<LoadLog>& load_log, PluginWorld& world,
                                             const ParentLink& parent, const CancelFlag& cancel) {
    const std::string* source = json::string_member(message, "source");
    if (!source) return std::unexpected(refused_error("init needs the plugin's source"));
    const std::string* filename_member = json::string_member(message, "filename");
    std::string filename = filename_member ? *filename_member : "plugin.js";
    std::string plugin_id = string_arg(message, "plugin");
    std::string hash = sha256_hex(*source);

    if (const std::string* approved = json::string_member(message, "sha256"); approved && *approved != hash) {
        return std::unexpected(
            refused_error("the source's hash is " + hash + ", not the " + *approved + " it was approved as"));
    }
    if (const Json* revoked = json::member(message, "revoked"); revoked && revoked->is_array()) {
        for (const Json& r : *revoked) {
            if (r.is_string() && r.get_ref<const std::string&>() == hash) {
                return std::unexpected(refused_error("plugin source " + hash + " is on the revocation list"));
            }
        }
    }
    Json log_entry = nullptr;
    Json public_key = nullptr;
    // The hash checks come before this, so source they refuse leaves no entry. The entry is
    // written before the plugin is instantiated, so a plugin that then fails to start is in the
    // log all the same. When the entry can't be written, the plugin is not started.
    if (load_log) {
        std::optional<std::string> sigstore;
        if (const std::string* s = json::string_member(message, "sigstore")) sigstore = *s;
        auto entry = append_load_log(*load_log, runtime_hash, hash, plugin_id, sigstore);
        if (!entry) return std::unexpected(refused_error(entry.error().message));
        log_entry = std::move(*entry);
        public_key = platform::crypto::to_hex(load_log->key.public_key);
    }

    auto state = std::make_unique<HostState>();
    state->limits = parse_limits(json::member(message, "limits"));
    const Json* interfaces = nullptr;
    if (const Json* grant = json::member(message, "grant")) interfaces = json::member(*grant, "interfaces");
    if (interfaces && interfaces->is_array()) state->grant = grant_set_from_json(*interfaces);
    // The time limit runs from here, so instantiating and the plugin's own init share one
    // allowance. The saturating add keeps a very large limit from wrapping round to a moment in
    // the past.
    state->deadline = add_saturating(Clock::now(), state->limits.time);
    state->parent = parent;
    state->cancel = cancel;
    state->loading = true;
    state->stop_cause = StopCause::None;
    // Copied out first, because `state` is moved from in the call below and its limits can't be
    // read there.
    std::uint64_t init_fuel = state->limits.init_fuel;

    auto instance = world.instantiate(std::move(state), init_fuel);
    if (!instance) return std::unexpected(stop_reason(*instance.error().state, instance.error().failure));
    PluginInstance& plugin = **instance;
    auto outcome = plugin.init(*source, filename);
    plugin.host_state().loading = false;
    // There are two layers of failure. The outer one is a guest call that did not end normally;
    // the inner one is an error the guest returned. Either way the new instance is destroyed on
    // return.
    if (!outcome) return std::unexpected(stop_reason(plugin.host_state(), outcome.error()));
    if (!*outcome) return std::unexpected(error_object("guest", outcome->error()));

    Json ok = Json::object();
    ok["runtime"] = std::string(runtime_hash);
    ok["plugin"] = hash;
    ok["logEntry"] = std::move(log_entry);
    ok["publicKey"] = std::move(public_key);
    return InitSuccess{LoadedPlugin{std::nullopt, std::move(*instance)}, std::move(ok)};
}

void arm_call_budget(LoadedPlugin& loaded, std::uint64_t fuel) {
    HostState& state = loaded.plugin->host_state();
    state.deadline = add_saturating(Clock::now(), state.limits.time);
    state.stop_cause = StopCause::None;
    // Drops a cancel left over from earlier, so that it doesn't stop the call about to start.
    if (state.cancel) state.cancel->exchange(false);
    loaded.plugin->set_fuel(fuel);
    loaded.plugin->set_epoch_deadline(1);
}

namespace {

// Turns an export's outcome into the answer, recording a stop.
template <class T, class Ok>
std::expected<Json, Json> finish(LoadedPlugin& loaded, GuestCall<T> outcome, Ok&& to_ok) {
    if (!outcome) {
        Json reason = stop_reason(loaded.plugin->host_state(), outcome.error());
        // The record makes `handle_call` refuse later calls. An error from the guest itself,
        // handled below, leaves no record, so the plugin can be called again.
        loaded.stop_record = reason;
        return std::unexpected(std::move(reason));
    }
    if (!*outcome) return std::unexpected(error_object("guest", outcome->error()));
    if constexpr (std::is_void_v<T>) {
        return to_ok();
    } else {
        return to_ok(std::move(**outcome));
    }
}

}  // namespace

std::expected<Json, Json> handle_call(LoadedPlugin& loaded, std::string_view fn, const Json& args) {
    // Checked before the budget is renewed, so a stopped guest is not entered again. After a 500
    // ms deadline the next call answers "the plugin was stopped earlier: stopped: it ran longer
    // than 500 ms".
    if (loaded.stop_record) {
        const std::string* message = json::string_member(*loaded.stop_record, "message");
        return std::unexpected(
            error_object("dead", "the plugin was stopped earlier: " + (message ? *message : std::string())));
    }
    HostState& state = loaded.plugin->host_state();
    arm_call_budget(loaded, state.limits.fuel);
    PluginInstance& plugin = *loaded.plugin;

    if (fn == "manifest") {
        state.loading = true;
        auto outcome = plugin.manifest();
        state.loading = false;
        return finish(loaded, std::move(outcome), [](std::string text) { return parse_guest_json(text); });
    }
    if (fn == "keys") {
        return finish(loaded, plugin.keys(string_arg(args, "computation")),
                      [](std::vector<std::string> keys) {
                          Json out = Json::array();
                          for (auto& k : keys) out.push_back(std::move(k));
                          return out;
                      });
    }
    if (fn == "load") {
        return finish(
            loaded, plugin.load(string_arg(args, "computation"), string_arg(args, "key")),
            [](std::optional<std::string> text) { return text ? parse_guest_json(*text) : Json(nullptr); });
    }
    if (fn == "run") {
        const Json* items = json::member(args, "items");
        // Missing `items`, or a value that isn't an array, runs the computation with an empty list
        // instead of failing.
        std::vector<RunItem> list =
            items && items->is_array() ? run_items_from_json(*items) : std::vector<RunItem>{};
        return finish(loaded, plugin.run(string_arg(args, "computation"), list),
                      [] { return Json(nullptr); });
    }
    return std::unexpected(refused_error("no such call: " + std::string(fn)));
}

}  // namespace runner
