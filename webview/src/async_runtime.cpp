/*
 * Runs named tasks on threads of their own, kept in a mutex-guarded list until a later spawn finds
 * them done or the destructor stops and joins them.
 */
#include "webview/async_runtime.h"

#include <pthread.h>

#include <string>

namespace webview {

AsyncRuntime::~AsyncRuntime() {
    std::list<Task> tasks;
    {
        // The list is swapped out so the joins below run without the lock; a task blocked in spawn
        // would otherwise deadlock with them.
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    // Stop is requested everywhere before the first join, so the tasks wind down side by side.
    for (auto& t : tasks) t.thread.request_stop();
    tasks.clear();  // joins
}

void AsyncRuntime::spawn(const char* name, std::function<void(std::stop_token)> task) {
    std::lock_guard lock(mutex_);
    // Forget the tasks that have finished.
    for (auto it = tasks_.begin(); it != tasks_.end();) it = *it->done ? tasks_.erase(it) : std::next(it);
    Task& t = tasks_.emplace_back();
    auto done = t.done;
    std::string thread_name(name);
    t.thread = std::jthread([task = std::move(task), done, thread_name](std::stop_token stop) {
        // Linux takes at most 15 characters plus the terminator and rejects a longer name
        // outright.
        pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
        task(stop);
        *done = true;
    });
}

bool AsyncRuntime::sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so a spurious wake-up cannot end the wait early.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace webview
