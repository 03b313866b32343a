#include "platform/timer.h"

#include <windows.h>

#include <thread>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform {

// Windows 10 1803 and later have high-resolution timers, precise to well under a millisecond; older systems
// refuse the flag, and the ordinary sleep (in steps of the 15.6 ms clock tick) serves there.
PreciseSleeper::PreciseSleeper()
    : timer_(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS)) {}

PreciseSleeper::~PreciseSleeper() {
    if (timer_) CloseHandle(static_cast<HANDLE>(timer_));
}

void PreciseSleeper::sleep_for(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) return;
    if (timer_) {
        LARGE_INTEGER due;
        due.QuadPart = -((duration.count() + 99) / 100);  // relative, in 100 ns units
        if (SetWaitableTimer(static_cast<HANDLE>(timer_), &due, 0, nullptr, nullptr, FALSE) &&
            WaitForSingleObject(static_cast<HANDLE>(timer_), INFINITE) == WAIT_OBJECT_0) {
            return;
        }
    }
    std::this_thread::sleep_for(duration);
}

}  // namespace platform
