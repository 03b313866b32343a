// Waits of a few milliseconds, as close to the asked time as the system allows.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Owned by one thread. On Windows it waits on a high-resolution waitable timer where the system has one, since
// the ordinary sleep there rounds up to the 15.6 ms clock tick; elsewhere it is the thread's ordinary sleep.
class PreciseSleeper {
  public:
    PreciseSleeper();
    PreciseSleeper(const PreciseSleeper&) = delete;
    PreciseSleeper& operator=(const PreciseSleeper&) = delete;
    ~PreciseSleeper();

    void sleep_for(std::chrono::nanoseconds duration);

  private:
    void* timer_ = nullptr;  // the Windows timer, when there is one
};

}  // namespace platform
