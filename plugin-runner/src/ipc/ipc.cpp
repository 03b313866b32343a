/*
 * Carries JSON messages between the runner and its parent, each framed as a four-byte big-endian
 * length followed by its text. One reader thread sorts what comes in: a cancel sets a shared flag,
 * a reply wakes the host call waiting under its id, and the rest is queued for the message loop.
 * Outgoing frames share one locked writer. When reading ends, the pending calls are released and
 * the queue's sender goes away, so neither side waits for a message that cannot come.
 */
#include "ipc.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace runner {
namespace {

enum class ReadEnd { Complete, EndOfInput, Failed };

// Reads up to `len` bytes; `got` tells how many arrived before the end or a failure.
ReadEnd read_exact(int fd, char* out, std::size_t len, std::size_t& got, std::string& error) {
    got = 0;
    // One read may return only part of what was asked, such as 4 of 10 bytes, so the loop
    // continues from `got`. An interrupted read matches no branch and is simply tried again.
    while (got < len) {
        ssize_t n = ::read(fd, out + got, len - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ReadEnd::EndOfInput;
        } else if (errno != EINTR) {
            error = std::strerror(errno);
            return ReadEnd::Failed;
        }
    }
    return ReadEnd::Complete;
}

// Continues after partial writes. Callers are not told when a frame is lost.
void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the parent is gone; the frame is lost
        }
    }
}

}  // namespace

std::expected<std::optional<Json>, std::string> read_frame(int fd) {
    unsigned char head[4];
    std::size_t got = 0;
    std::string error;
    switch (read_exact(fd, reinterpret_cast<char*>(head), 4, got, error)) {
        case ReadEnd::EndOfInput:
            // The empty optional marks the end of the input. An end inside the four length bytes
            // is reported the same way, while one inside the body is an error.
            return std::optional<Json>{};
        case ReadEnd::Failed:
            return std::unexpected(error);
        case ReadEnd::Complete:
            break;
    }
    // The bytes 0, 0, 1, 2 give 258. Each is widened first, since shifting a promoted int by 24
    // could reach its sign bit.
    std::uint32_t len = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 |
                        std::uint32_t{head[2]} << 8 | std::uint32_t{head[3]};
    // Checked before the body is allocated, so a corrupt length cannot ask for up to 4 GiB.
    if (len > kMaxFrameBytes)
        return std::unexpected("frame of " + std::to_string(len) + " bytes is over the limit");
    std::string body(len, '\0');
    switch (read_exact(fd, body.data(), len, got, error)) {
        case ReadEnd::EndOfInput:
            return std::unexpected("the input ended after " + std::to_string(got) + " of the frame's " +
                                   std::to_string(len) + " bytes");
        case ReadEnd::Failed:
            return std::unexpected(error);
        case ReadEnd::Complete:
            break;
    }
    auto value = platform::json::parse(body);
    if (!value) return std::unexpected(value.error());
    return std::optional<Json>(std::move(*value));
}

// Reserves four bytes, appends the text behind them and fills in the length afterwards, which
// avoids building the text separately and copying it. A text of 258 bytes starts with 0, 0, 1, 2.
std::string encode_frame(const Json& value) {
    std::string out(4, '\0');
    platform::json::write_to(out, value);
    std::size_t len = out.size() - 4;
    out[0] = static_cast<char>(len >> 24 & 0xFF);
    out[1] = static_cast<char>(len >> 16 & 0xFF);
    out[2] = static_cast<char>(len >> 8 & 0xFF);
    out[3] = static_cast<char>(len & 0xFF);
    return out;
}

void write_frame(const ParentLink& parent, const Json& value) {
    std::string bytes = encode_frame(value);
    // Held for the whole frame, because a long one may take several writes and another thread's
    // bytes must not land between them. Encoding is done before, outside the lock.
    std::lock_guard lock(parent.writer->mutex);
    write_all(parent.writer->fd, bytes);
}

// Dropping a sender unused closes the slot without a value, which wakes the receiver with nullopt.
// After send, `slot_` is null and nothing is left to do.
ReplySender::~ReplySender() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->closed = true;
    }
    slot_->ready.notify_all();
}

// Uses up the sender: taking `slot_` out keeps the destructor from closing the slot again. Value
// and flag change under one lock, so a receiver that sees the slot closed also sees the reply.
void ReplySender::send(Json reply) && {
    auto slot = std::move(slot_);
    {
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(reply);
        slot->closed = true;
    }
    slot->ready.notify_all();
}

std::optional<Json> ReplyReceiver::wait() {
    std::unique_lock lock(slot_->mutex);
    // The condition covers both spurious wakeups and a reply that came before the wait began.
    slot_->ready.wait(lock, [&] { return slot_->closed; });
    // Moves the reply out, so a receiver is good for one wait.
    return std::move(slot_->value);
}

std::pair<ReplySender, ReplyReceiver> make_reply_slot() {
    auto slot = std::make_shared<ReplySlot>();
    return {ReplySender(slot), ReplyReceiver(slot)};
}

// Returns false, dropping the value, once the receiving side has closed; the reader thread takes
// that as its sign to stop.
bool MessageQueue::push(Json value) {
    {
        std::lock_guard lock(mutex_);
        if (receiving_closed_) return false;
        items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
}

void MessageQueue::close_sending() {
    {
        std::lock_guard lock(mutex_);
        sending_closed_ = true;
    }
    // Wakes every waiter, since each must see for itself that nothing more will come.
    ready_.notify_all();
}

// Closing the sending side does not lose queued items: with two queued at that moment, two more
// pops return them and the third gives nullopt.
std::optional<Json> MessageQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || sending_closed_; });
    if (items_.empty()) return std::nullopt;
    Json value = std::move(items_.front());
    items_.pop_front();
    return value;
}

void MessageQueue::close_receiving() {
    std::lock_guard lock(mutex_);
    receiving_closed_ = true;
    items_.clear();
}

std::pair<QueueSender, QueueReceiver> make_message_queue() {
    auto q = std::make_shared<MessageQueue>();
    return {QueueSender(q), QueueReceiver(q)};
}

// Runs on the reader thread until the input ends, a frame is bad or the queue refuses a message.
// All three ways out pass through the cleanup after the loop.
void read_parent_messages(int fd, std::shared_ptr<PendingReplies> pending, CancelFlag cancel,
                          QueueSender queue, int diagnostics_fd) {
    for (;;) {
        auto frame = read_frame(fd);
        if (!frame) {
            write_all(diagnostics_fd, "[runner] bad frame from the host: " + frame.error() + "\n");
            break;
        }
        if (!frame->has_value()) break;
        Json value = std::move(**frame);
        const std::string* type = platform::json::string_member(value, "type");
        if (type && *type == "cancel") {
            // Handled here instead of being queued, so a cancel takes effect even while the
            // message loop is busy.
            cancel->exchange(true);
            continue;
        }
        if (type && *type == "reply") {
            std::uint64_t id = 0;  // no host call ever has id 0
            if (const Json* m = platform::json::member(value, "id"))
                id = platform::json::as_u64(*m).value_or(0);
            std::optional<ReplySender> sender;
            {
                std::lock_guard lock(pending->mutex);
                // Taking the entry out under the lock means a second reply with the same id finds
                // nothing and is ignored. The send itself happens after the lock is released.
                auto node = pending->entries.extract(id);
                if (!node.empty()) sender.emplace(std::move(node.mapped()));
            }
            if (sender) std::move(*sender).send(std::move(value));
            continue;
        }
        if (!queue.send(std::move(value))) break;
    }
    // Every host call still waiting learns that no reply will come.
    std::map<std::uint64_t, ReplySender> dropped;
    {
        std::lock_guard lock(pending->mutex);
        // Emptying the map and setting `closed` under one lock leaves no gap: a call_host either
        // registered earlier and is released below, or sees `closed` and traps.
        dropped.swap(pending->entries);
        pending->closed = true;
    }
    // Destroys the senders outside the lock, and their destructors wake the waiting calls.
    dropped.clear();
    // `queue` goes out of scope here: the message loop ends once it has answered what is queued.
}

ParentChannel start_parent_link(int in_fd, int out_fd, int diagnostics_fd) {
    // The id counter starts at 1, which keeps 0 free to mean a reply without a usable id.
    ParentLink parent{std::make_shared<FrameWriter>(out_fd), std::make_shared<PendingReplies>(),
                      std::make_shared<std::atomic<std::uint64_t>>(1)};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_message_queue();
    // The queue's sender is moved into the thread, so the queue's sending side lasts as long as
    // the reader does.
    std::thread reader(read_parent_messages, in_fd, parent.pending, cancel, std::move(sender), diagnostics_fd);
    return ParentChannel{std::move(parent), std::move(cancel), std::move(receiver), std::move(reader)};
}

// Builds the "done" message for a request, handing its id back unchanged, with either "ok" or
// "error" but never both.
Json reply_message(const Json& id, const std::expected<Json, Json>& result) {
    Json out = Json::object();
    out["type"] = "done";
    out["id"] = id;
    if (result) {
        out["ok"] = *result;
    } else {
        out["error"] = result.error();
    }
    return out;
}

Json error_object(std::string_view kind, std::string_view message) {
    Json out = Json::object();
    out["kind"] = std::string(kind);
    out["message"] = std::string(message);
    return out;
}

Json refused_error(std::string_view message) {
    return error_object("refused", message);
}

}  // namespace runner
