// Clocks for the WASI host: the monotonic clock (which also does the sleeping for pollables) and the wall
// clock, as interfaces so that an embedder or a test can give its own.
#pragma once

#include <cstdint>
#include <memory>

#include "wasm/core/error.h"

namespace wasm::wasi {

struct Datetime {
    uint64_t seconds = 0;
    uint32_t nanoseconds = 0;
    bool operator==(const Datetime&) const = default;
};

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    // Nanoseconds since an arbitrary fixed point.
    virtual uint64_t now() = 0;
    virtual uint64_t resolution() = 0;
    // Returns no earlier than `instant`, sleeping (never spinning) until then. An embedder's clock may end a
    // sleep early with an error (say, when the guest's time budget is spent); the waiting guest then traps.
    virtual Result<void> sleep_until(uint64_t instant) = 0;
};

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual Datetime now() = 0;
    virtual Datetime resolution() = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_until.
std::shared_ptr<MonotonicClock> system_monotonic_clock();
// std::chrono::system_clock (seconds since the Unix epoch).
std::shared_ptr<WallClock> system_wall_clock();

}  // namespace wasm::wasi
