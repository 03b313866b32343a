// The runner's channel to its parent: length-prefixed JSON frames on standard input and output, the stdin
// reader that sorts incoming frames, the pending host-call replies and the builders of the runner's answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/json.h"

namespace runner {

using Json = platform::json::Value;

// Largest inbound frame body in bytes.
inline constexpr std::uint32_t kMaxFrameBytes = 16 * 1024 * 1024;

// One frame from `fd`: the value, std::nullopt at a clean end of input (also inside the 4 length bytes), or
// the error text of a bad frame.
std::expected<std::optional<Json>, std::string> read_frame(int fd);

// The frame bytes of a value: 4-byte big-endian length, then compact JSON with sorted keys.
std::string encode_frame(const Json& value);

// A one-shot reply slot: the stdin reader fills it (or drops it unfilled), a waiting host call takes the
// value.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Json> value;
    bool closed = false;
};

class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&&) = default;
    ReplySender& operator=(ReplySender&&) = default;
    ~ReplySender();
    // Puts the reply into the slot; dropped silently when the waiting side is gone.
    void send(Json reply) &&;

  private:
    std::shared_ptr<ReplySlot> slot_;
};

class ReplyReceiver {
  public:
    explicit ReplyReceiver(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    // Waits without a time limit: the reply, or std::nullopt when the sender was dropped unfilled.
    std::optional<Json> wait();

  private:
    std::shared_ptr<ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_slot();

// Host-request id → the sending side of its reply slot.
struct PendingReplies {
    std::mutex mutex;
    std::map<std::uint64_t, ReplySender> entries;
    // Set by the stdin reader as it ends: no reply can come any more, so nothing new may wait.
    bool closed = false;
};

// Standard output (or any descriptor) behind a lock so that frames never interleave.
struct FrameWriter {
    explicit FrameWriter(int fd_) : fd(fd_) {}
    std::mutex mutex;
    int fd;
};

struct ParentLink {
    std::shared_ptr<FrameWriter> writer;
    std::shared_ptr<PendingReplies> pending;
    std::shared_ptr<std::atomic<std::uint64_t>> next_id;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Writes one frame under the writer's lock; write errors are ignored.
void write_frame(const ParentLink& parent, const Json& value);

// The unbounded queue from the stdin reader to the message loop.
class MessageQueue {
  public:
    // False when the receiving end is gone.
    bool push(Json value);
    void close_sending();
    // The next message; std::nullopt once the sending end is closed and everything queued has been taken.
    std::optional<Json> pop();
    void close_receiving();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Json> items_;
    bool sending_closed_ = false;
    bool receiving_closed_ = false;
};

// The two ends of the queue; each closes its side when dropped.
class QueueSender {
  public:
    explicit QueueSender(std::shared_ptr<MessageQueue> q) : queue_(std::move(q)) {}
    QueueSender(QueueSender&&) = default;
    ~QueueSender() {
        if (queue_) queue_->close_sending();
    }
    bool send(Json value) { return queue_->push(std::move(value)); }

  private:
    std::shared_ptr<MessageQueue> queue_;
};

class QueueReceiver {
  public:
    explicit QueueReceiver(std::shared_ptr<MessageQueue> q) : queue_(std::move(q)) {}
    QueueReceiver(QueueReceiver&&) = default;
    QueueReceiver& operator=(QueueReceiver&&) = default;
    ~QueueReceiver() {
        if (queue_) queue_->close_receiving();
    }
    std::optional<Json> recv() { return queue_->pop(); }

  private:
    std::shared_ptr<MessageQueue> queue_;
};

std::pair<QueueSender, QueueReceiver> make_message_queue();

// The stdin reader's body: reads frames from `fd` until the input ends, a frame is bad, or the loop is gone.
// Cancel frames set `cancel`, reply frames complete their pending host call, everything else is queued.
// Bad frames are reported on `diagnostics` (standard error in the runner).
void read_parent_messages(int fd, std::shared_ptr<PendingReplies> pending, CancelFlag cancel,
                          QueueSender queue, int diagnostics_fd = 2);

struct ParentChannel {
    ParentLink parent;
    CancelFlag cancel;
    QueueReceiver inbox;
    // The stdin reader. Once `inbox` has reported the end of the input the reader is finishing: join it then, so
    // the process never exits while that thread is still on its way out. Otherwise it is blocked on the input and
    // is detached, to end with the process.
    std::thread reader;
};

// Builds the link on `out_fd`, the cancel flag and the queue, and starts the stdin reader thread on `in_fd`.
ParentChannel start_parent_link(int in_fd = 0, int out_fd = 1, int diagnostics_fd = 2);

// The `done` answer: {type "done", id, ok} or {type "done", id, error}.
Json reply_message(const Json& id, const std::expected<Json, Json>& result);

// {kind "refused", message}.
Json refused_error(std::string_view message);

// A JSON error object {kind, message}.
Json error_object(std::string_view kind, std::string_view message);

}  // namespace runner
