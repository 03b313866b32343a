/*
 * Reads a plugin's limits and answers the checks made while it runs: whether memory or a table may
 * grow, and whether execution must stop. A refused memory growth and an interrupt record their
 * cause in HostState, where it can be read after the call.
 */
#include "host_state.h"

#include <algorithm>
#include <cstdint>

namespace runner {

PluginLimits parse_limits(const Json* limits) {
    PluginLimits out;
    if (!limits || !limits->is_object()) return out;
    auto read = [&](std::string_view key, std::uint64_t fallback) {
        const Json* m = platform::json::member(*limits, key);
        return m ? platform::json::as_u64(*m).value_or(fallback) : fallback;
    };
    out.fuel = read("fuel", out.fuel);
    out.init_fuel = read("initFuel", out.init_fuel);
    out.memory_bytes = read("memoryBytes", out.memory_bytes);
    std::uint64_t ms = read("timeMs", 10'000);
    // Seconds and nanoseconds kept apart so that no millisecond count can overflow the duration.
    // A duration of nanoseconds holds about 292 years; larger times are held there.
    constexpr std::uint64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
    // 2500 ms becomes 2 s plus 500,000,000 ns. The cap sits one second below the largest whole
    // count, which leaves room for the remainder.
    out.time =
        std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms / 1000, kMaxSeconds))) +
        std::chrono::nanoseconds(static_cast<std::int64_t>(ms % 1000) * 1'000'000);
    return out;
}

platform::Result<void> HostState::memory_growing(std::uint64_t, std::uint64_t desired,
                                                 std::optional<std::uint64_t>) {
    // `desired` is compared as the new total, and reaching the limit exactly is allowed.
    if (desired <= limits.memory_bytes) return {};
    memory_asked = desired;
    return platform::fail("the plugin asked for " + std::to_string(desired >> 20) +
                          " MiB of memory; its limit is " + std::to_string(limits.memory_bytes >> 20) +
                          " MiB");
}

bool HostState::table_growing(std::uint64_t, std::uint64_t desired, std::optional<std::uint64_t>) const {
    return desired <= kMaxTableElements;
}

Clock::time_point add_saturating(Clock::time_point from, Clock::duration span) {
    // Subtracting from the maximum cannot overflow for a positive span, whereas adding first
    // could. With a maximum of 100, from 90 and span 20, 90 exceeds 80 and the maximum is
    // returned.
    if (span.count() > 0 && from.time_since_epoch().count() > Clock::duration::max().count() - span.count()) {
        return Clock::time_point::max();
    }
    return from + span;
}

EpochDecision check_epoch_deadline(HostState& state, Clock::time_point now) {
    // Cancellation is tested first, so a run that is both cancelled and late reports Cancelled. A
    // null flag means there is nothing to cancel it.
    if (state.cancel && state.cancel->load()) {
        state.stop_cause = StopCause::Cancelled;
        return EpochDecision::Interrupt;
    }
    // The comparison is strict: at exactly the deadline the run continues.
    if (now > state.deadline) {
        state.stop_cause = StopCause::Deadline;
        return EpochDecision::Interrupt;
    }
    return EpochDecision::Continue;
}

}  // namespace runner
