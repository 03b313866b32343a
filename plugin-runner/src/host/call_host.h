// The host-call round trip: a plugin's call sent to the parent as a `host` frame and its `reply` awaited.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "../main/host_state.h"

namespace runner {

struct HostCallError {
    enum class Case { BudgetReached, NotAllowed, Failed, Unavailable };
    Case kind;
    std::string message;
    bool operator==(const HostCallError&) const = default;
};

// A failure of the plugin's current call raised by a host function.
struct Trap {
    std::string message;
    bool operator==(const Trap&) const = default;
};

// The reply's value, the parent's (or a local) refusal, or a trap of the plugin's call.
using HostCallOutcome = std::variant<Json, HostCallError, Trap>;

inline constexpr std::string_view kHostWentAway = "the host went away";

HostCallOutcome call_host(HostState& state, std::string_view call, Json args);

// As call_host, with a HostCallError turned into a trap "<call>: <message>".
std::expected<Json, Trap> call_host_or_trap(HostState& state, std::string_view call, Json args);

}  // namespace runner
