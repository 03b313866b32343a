/*
 * Supplies the host's clocks behind the MonotonicClock and WallClock interfaces, through two
 * functions that each hand out one shared instance. Monotonic time is a plain count of nanoseconds
 * from steady_clock's own epoch, so sleep_until needs an instant taken from that same clock. Wall
 * time is split into seconds and nanoseconds since the system clock's epoch.
 */
#include "wasm/wasi/clocks.h"

#include <chrono>
#include <ratio>
#include <thread>

namespace wasm::wasi {

namespace {

class SystemMonotonic final : public MonotonicClock {
public:
    uint64_t now() override {
        auto d = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }
    uint64_t resolution() override {
        using P = std::chrono::steady_clock::period;
        // Tick period in nanoseconds: a period of 1/1000000000 gives 1, and a finer one divides to
        // 0, which is raised to 1.
        uint64_t ns = static_cast<uint64_t>(P::num) * 1000000000ull / static_cast<uint64_t>(P::den);
        return ns == 0 ? 1 : ns;
    }
    Result<void> sleep_until(uint64_t instant) override {
        // Clamp so that far-future instants do not overflow the clock's representation.
        constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX / 2);
        if (instant > kMax) instant = kMax;
        // The loop below reads the clock again after each sleep, so an early wake does not end the
        // wait.
        std::chrono::steady_clock::time_point at{
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::nanoseconds(static_cast<int64_t>(instant)))};
        while (std::chrono::steady_clock::now() < at) std::this_thread::sleep_until(at);
        return {};
    }
};

class SystemWall final : public WallClock {
public:
    Datetime now() override {
        auto d = std::chrono::system_clock::now().time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        // A time before the epoch yields a default Datetime, since the unsigned seconds cannot
        // hold it.
        if (ns < 0) return {};
        return {static_cast<uint64_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000)};
    }
    Datetime resolution() override {
        using P = std::chrono::system_clock::period;
        uint64_t ns = static_cast<uint64_t>(P::num) * 1000000000ull / static_cast<uint64_t>(P::den);
        if (ns == 0) ns = 1;
        return {ns / 1000000000, static_cast<uint32_t>(ns % 1000000000)};
    }
};

}  // namespace

std::shared_ptr<MonotonicClock> system_monotonic_clock() {
    static auto clock = std::make_shared<SystemMonotonic>();
    return clock;
}

std::shared_ptr<WallClock> system_wall_clock() {
    static auto clock = std::make_shared<SystemWall>();
    return clock;
}

}  // namespace wasm::wasi
