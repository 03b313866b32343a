// ReadyChannel: the port the stdout reader read from the ready line, on its way to start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/error.h"

namespace desktop {

namespace detail {
struct ReadyState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::uint16_t> ports;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

class ReadySender {
  public:
    explicit ReadySender(std::shared_ptr<detail::ReadyState> s) : state_(std::move(s)) {}
    ReadySender(ReadySender&&) = default;
    ReadySender& operator=(ReadySender&&) = delete;
    ~ReadySender();
    // False when the receiver is gone.
    bool send(std::uint16_t port);

  private:
    std::shared_ptr<detail::ReadyState> state_;
};

class ReadyReceiver {
  public:
    explicit ReadyReceiver(std::shared_ptr<detail::ReadyState> s) : state_(std::move(s)) {}
    ReadyReceiver(ReadyReceiver&&) = default;
    ReadyReceiver& operator=(ReadyReceiver&&) = delete;
    ~ReadyReceiver();

  private:
    friend struct PortWait wait_for_port(ReadyReceiver&, std::chrono::steady_clock::time_point);
    std::shared_ptr<detail::ReadyState> state_;
};

std::pair<ReadySender, ReadyReceiver> make_ready_channel();

enum class PortWaitOutcome { Port, TimedOut, SenderGone };
struct PortWait {
    PortWaitOutcome outcome;
    std::uint16_t port = 0;
};

// The first port sent before `deadline`; ends at once when the sender is gone.
PortWait wait_for_port(ReadyReceiver& receiver, std::chrono::steady_clock::time_point deadline);

// The port, or "the notes server didn't start; see " and the path of server.log in `log_dir`.
platform::Result<std::uint16_t> server_start_error(const PortWait& wait, const std::string& log_dir);

}  // namespace desktop
