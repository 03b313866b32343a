/*
 * Carries the notes server's two output streams from their pipes to their consumers, on one
 * detached thread per stream. Bytes become lines in LineSplitter, read_lines checks and trims
 * them, and on standard output the prefix then decides between the ready channel, the secrets
 * broker and server.log; standard error goes to the log alone. The ready channel is one
 * mutex-guarded state shared by a sender in the stdout thread and a receiver in the launching
 * code. Destroying either end marks it gone, so the end of the thread also ends a wait for the
 * port.
 */
#include "server_readers.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <iostream>
#include <thread>

#include "platform/json.h"
#include "platform/utf8.h"
#include "platform/known_folders.h"

namespace desktop {

// Adds to `lines` without clearing it, and keeps an unfinished rest in `pending_` for later bytes:
// "ab\ncd" and then "e\n" give "ab\n" and "cde\n".
void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
    while (!bytes.empty()) {
        auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            pending_.append(bytes);
            return;
        }
        pending_.append(bytes.substr(0, lf + 1));
        lines.push_back(std::move(pending_));
        // A moved-from string has an unspecified value, so it is emptied before the next line is
        // built in it.
        pending_.clear();
        bytes.remove_prefix(lf + 1);
    }
}

std::optional<std::string> LineSplitter::finish() {
    if (pending_.empty()) return std::nullopt;
    std::string rest = std::move(pending_);
    pending_.clear();
    return rest;
}

std::string_view trim_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    char buf[8192];
    auto deliver = [&](const std::string& raw) {
        // Checked on the whole line, not on each read, because a character can be split between
        // two reads.
        if (!platform::utf8::valid(raw)) return false;
        on_line(trim_line_end(raw));
        return true;
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // a read error ends the thread; a partial line is not handled
        if (n == 0) break;  // the end of the stream
        lines.clear();
        splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), lines);
        for (const auto& raw : lines)
            if (!deliver(raw)) return;
    }
    // A last line without LF is still delivered, though only at a proper end of the stream.
    if (auto last = splitter.finish()) deliver(*last);
}

StdoutLineKind classify_stdout_line(std::string_view line) {
    if (line.size() >= kReadyPrefix.size() && line.starts_with(kReadyPrefix)) return StdoutLineKind::Ready;
    if (line.size() >= kBrokerPrefix.size() && line.starts_with(kBrokerPrefix)) return StdoutLineKind::Broker;
    return StdoutLineKind::Log;
}

std::optional<std::uint16_t> parse_ready_payload(std::string_view json_text) {
    auto parsed = platform::json::parse(json_text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* port = platform::json::member(*parsed, "port");
    if (!port) return std::nullopt;
    auto value = platform::json::as_u64(*port);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value & 0xFFFF);
}

void read_server_stdout(ReadySender ready, std::string log_path, BrokerVaultBox vault,
                        std::string credential_namespace, platform::Fd server_stdout,
                        platform::Fd server_stdin) {
    ServerLog log(log_path);
    // These messages go in before the first line is read, so they precede what this thread logs
    // from the server.
    if (log.is_open())
        for (const auto& m : vault_load_messages(*vault)) log.append(m);
    read_lines(server_stdout.get(), [&](std::string_view line) {
        switch (classify_stdout_line(line)) {
            case StdoutLineKind::Ready:
                // A ready line that comes after the wait is over finds no receiver; the result of
                // `send` is ignored, so reading goes on.
                if (auto port = parse_ready_payload(line.substr(kReadyPrefix.size()))) ready.send(*port);
                break;
            case StdoutLineKind::Broker:
                handle_broker_request(line.substr(kBrokerPrefix.size()), vault, credential_namespace,
                                      server_stdin.get(), log);
                break;
            case StdoutLineKind::Log:
                log.append(line);
                break;
        }
    });
    // Leaving closes the server's output and input and the log, drops the vault and then the ready sender.
}

void read_server_stderr(std::string log_path, platform::Fd server_stderr) {
    ServerLog log(log_path);
    read_lines(server_stderr.get(), [&](std::string_view line) { log.append(line); });
}

namespace {

template <class F>
void start_detached(const char* name, F&& body) {
    try {
        std::thread t(std::forward<F>(body));
        // The name is set before detaching, since the handle no longer refers to the thread
        // afterwards. Linux takes at most 15 characters here.
        pthread_setname_np(t.native_handle(), name);
        t.detach();
    } catch (const std::system_error& e) {
        std::cerr << "couldn't start the " << name << " thread: " << e.what() << std::endl;
        std::_Exit(1);
    }
}

}  // namespace

void spawn_stdout_reader(ReadySender ready, std::string log_path, BrokerVaultBox vault,
                         std::string credential_namespace, platform::Fd server_stdout,
                         platform::Fd server_stdin) {
    start_detached("server-stdout", [ready = std::move(ready), log_path = std::move(log_path),
                                     vault = std::move(vault), ns = std::move(credential_namespace),
                                     out = std::move(server_stdout), in = std::move(server_stdin)]() mutable {
        // The captures are moved into parameters, so they are released when read_server_stdout
        // returns: this closes the pipes and tells the receiver that the sender is gone.
        read_server_stdout(std::move(ready), std::move(log_path), std::move(vault), std::move(ns),
                           std::move(out), std::move(in));
    });
}

void spawn_stderr_reader(std::string log_path, platform::Fd server_stderr) {
    start_detached("server-stderr",
                   [log_path = std::move(log_path), err = std::move(server_stderr)]() mutable {
                       read_server_stderr(std::move(log_path), std::move(err));
                   });
}

// ReadyChannel

ReadySender::~ReadySender() {
    // A moved-from sender has no state, so only the last holder reports the end.
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
    }
    state_->cv.notify_all();
}

bool ReadySender::send(std::uint16_t port) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->ports.push_back(port);
    }
    state_->cv.notify_all();
    return true;
}

// Needs no notification: the sender never waits, it only finds the flag at its next `send`.
ReadyReceiver::~ReadyReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->ports.clear();
}

std::pair<ReadySender, ReadyReceiver> make_ready_channel() {
    auto s = std::make_shared<detail::ReadyState>();
    return {ReadySender(s), ReadyReceiver(s)};
}

PortWait wait_for_port(ReadyReceiver& receiver, std::chrono::steady_clock::time_point deadline) {
    auto& s = *receiver.state_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Ports are looked at before the sender's flag, so a port sent just before the sender went
        // is still returned.
        if (!s.ports.empty()) {
            PortWait w{PortWaitOutcome::Port, s.ports.front()};
            s.ports.pop_front();
            return w;
        }
        if (!s.sender_alive) return {PortWaitOutcome::SenderGone, 0};
        // A port or the sender's end may arrive right at the deadline; the wait then counts as
        // answered and the loop takes it up.
        if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.ports.empty() && s.sender_alive)
            return {PortWaitOutcome::TimedOut, 0};
    }
}

platform::Result<std::uint16_t> server_start_error(const PortWait& wait, const std::string& log_dir) {
    if (wait.outcome == PortWaitOutcome::Port) return wait.port;
    return platform::fail("the notes server didn't start; see " + platform::join_path(log_dir, "server.log"));
}

}  // namespace desktop
