// The data of one plugin's store: its limits, grant, budget and links to the parent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "../host/conversions.h"
#include "../ipc/ipc.h"
#include "platform/error.h"

namespace runner {

using Clock = std::chrono::steady_clock;

struct PluginLimits {
    std::uint64_t fuel = 2'000'000'000;
    std::uint64_t init_fuel = 2'000'000'000;
    std::uint64_t memory_bytes = 64ull * 1024 * 1024;
    std::chrono::nanoseconds time = std::chrono::milliseconds(10'000);
};

// Reads the init message's `limits`; every key that is missing or not a non-negative integer keeps its
// default.
PluginLimits parse_limits(const Json* limits);

enum class StopCause : std::uint8_t { Deadline = 0, Cancelled = 1, None = 2 };

// The largest element count of one table.
inline constexpr std::uint64_t kMaxTableElements = 100'000;

// Fields the component runtime owns (the resource table, the WASI context) live in the store beside this
// record.
struct HostState {
    std::optional<std::uint64_t> memory_asked;
    Clock::time_point deadline{};
    ParentLink parent;
    CancelFlag cancel;
    GrantSet grant;
    PluginLimits limits;
    bool loading = false;
    StopCause stop_cause = StopCause::None;

    // The resource limiter's answers to a memory or table growth.
    platform::Result<void> memory_growing(std::uint64_t current, std::uint64_t desired,
                                          std::optional<std::uint64_t> maximum);
    bool table_growing(std::uint64_t current, std::uint64_t desired,
                       std::optional<std::uint64_t> maximum) const;
};

// `from` + `span`, held at the clock's far end instead of overflowing.
Clock::time_point add_saturating(Clock::time_point from, Clock::duration span);

enum class EpochDecision { Continue, Interrupt };

// The store's epoch-deadline callback: interrupt on cancel or past the deadline, otherwise one more epoch.
EpochDecision check_epoch_deadline(HostState& state, Clock::time_point now = Clock::now());

}  // namespace runner
