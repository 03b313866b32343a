/*
 * Makes one host call on behalf of a plugin and blocks its thread until the parent answers. Local
 * checks come first, so a refused call takes no id and writes no frame. After that a reply slot is
 * registered under a fresh id, the frame goes out, and the thread reading the parent's messages
 * fills or drops the slot. The answer becomes a value, a refusal or a trap, and call_host_or_trap
 * folds the last two together.
 */
#include "call_host.h"

namespace runner {
namespace json = platform::json;

HostCallOutcome call_host(HostState& state, std::string_view call, Json args) {
    std::string name(call);
    if (state.loading) {
        return HostCallError{HostCallError::Case::Failed, name + ": no host calls while the plugin loads"};
    }
    // Grants are held per interface: "writes.begin" needs "writes". A name without a dot is looked
    // up whole.
    std::string interface = name.substr(0, name.find('.'));
    if (!state.grant.contains(interface)) {
        return HostCallError{HostCallError::Case::NotAllowed,
                             name + ": its grant doesn't cover " + interface};
    }
    auto started = Clock::now();
    std::uint64_t id = state.parent.next_id->fetch_add(1);
    auto [sender, receiver] = make_reply_slot();
    {
        std::lock_guard lock(state.parent.pending->mutex);
        // After the reader has ended no reply can arrive; waiting would hang the runner for good.
        if (state.parent.pending->closed) return Trap{std::string(kHostWentAway)};
        // Registering must come before the write, or a quick reply would find no entry and be
        // thrown away while this call waits.
        state.parent.pending->entries.insert_or_assign(id, std::move(sender));
    }
    Json request = Json::object();
    request["type"] = "host";
    request["id"] = id;
    request["call"] = name;
    request["args"] = std::move(args);
    write_frame(state.parent, request);

    std::optional<Json> reply = receiver.wait();
    // An empty result means the sender was destroyed unused, as happens to each pending entry when
    // the reader ends.
    if (!reply) return Trap{std::string(kHostWentAway)};
    // The parent's time does not count against the plugin's own running time.
    auto waited = Clock::now() - started;
    // A deadline at 10 s with a 3 s wait moves to 13 s.
    if (waited > Clock::duration::zero()) state.deadline = add_saturating(state.deadline, waited);

    if (const Json* error = json::member(*reply, "error")) {
        const std::string* kind = json::string_member(*error, "kind");
        const std::string* message = json::string_member(*error, "message");
        std::string k = kind ? *kind : "failed";
        // A missing or unknown kind counts as Failed.
        HostCallError::Case c = k == "budget-reached" ? HostCallError::Case::BudgetReached
                                : k == "not-allowed"  ? HostCallError::Case::NotAllowed
                                : k == "unavailable"  ? HostCallError::Case::Unavailable
                                                      : HostCallError::Case::Failed;
        return HostCallError{c, message ? *message : "refused"};
    }
    const Json* ok = json::member(*reply, "ok");
    // A reply with neither "error" nor "ok" is a success with the value null.
    return ok ? *ok : Json(nullptr);
}

std::expected<Json, Trap> call_host_or_trap(HostState& state, std::string_view call, Json args) {
    HostCallOutcome outcome = call_host(state, call, std::move(args));
    if (auto* value = std::get_if<Json>(&outcome)) return std::move(*value);
    if (auto* error = std::get_if<HostCallError>(&outcome)) {
        return std::unexpected(Trap{std::string(call) + ": " + error->message});
    }
    return std::unexpected(std::get<Trap>(outcome));
}

}  // namespace runner
