// The shell's async runtime: tasks that run off the UI thread, with stop-aware timers. Each task runs on a
// thread of its own; when the runtime is dropped every task is asked to stop and is waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace webview {

class AsyncRuntime {
  public:
    AsyncRuntime() = default;
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;
    ~AsyncRuntime();

    // Starts `task`; its handle stays with the runtime. `name` names the thread.
    void spawn(const char* name, std::function<void(std::stop_token)> task);

    // Waits `duration`, or less when a stop is requested; false when stopped.
    static bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration);

  private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    std::mutex mutex_;
    std::list<Task> tasks_;
};

}  // namespace webview
