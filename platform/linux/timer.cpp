#include "platform/timer.h"

#include <thread>

namespace platform {

// The ordinary sleep is precise to well under a millisecond here.
PreciseSleeper::PreciseSleeper() = default;
PreciseSleeper::~PreciseSleeper() = default;

void PreciseSleeper::sleep_for(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace platform
