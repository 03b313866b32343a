/*
 * Implements the WASI host's polling and its input and output streams on top of replaceable
 * sources, sinks and a monotonic clock. Many calls return two layers: the outer Result reports a
 * clock failure or a call over its size limit, the inner StreamResult what happened to the stream.
 * A stream sets closed_ at its first failure, or for input at the end of the data, and from then
 * on its reads and writes report closed. Blocking input calls wait on subscribe() and then run the
 * plain version, while every write ends in put().
 */
#include "wasm/wasi/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace wasm::wasi {

namespace {

std::unexpected<Error> fail(std::string m) { return std::unexpected(Error(std::move(m))); }

class DiscardSink final : public OutputSink {
public:
    Result<void> write(std::span<const uint8_t>) override { return {}; }
    Result<void> flush() override { return {}; }
};

class StderrSink final : public OutputSink {
public:
    // Flushes after each write, so the bytes do not linger in stdio's buffer. An empty span
    // succeeds without touching stderr.
    Result<void> write(std::span<const uint8_t> bytes) override {
        if (bytes.empty()) return {};
        if (std::fwrite(bytes.data(), 1, bytes.size(), stderr) != bytes.size())
            return fail(std::string("writing to standard error failed: ") + std::strerror(errno));
        return flush();
    }
    Result<void> flush() override {
        if (std::fflush(stderr) != 0)
            return fail(std::string("flushing standard error failed: ") + std::strerror(errno));
        return {};
    }
};

class EmptySource final : public InputSource {
public:
    // Nullopt means the end of the data, so the first read of a nonzero length closes the
    // InputStream.
    StreamResult<std::optional<std::vector<uint8_t>>> read(uint64_t) override { return std::nullopt; }
};

}  // namespace

Result<void> Pollable::block(MonotonicClock& clock) const {
    if (!deadline) return {};
    // The clock is read again after each sleep, so a sleep that ends early only costs another
    // round. Reaching the deadline exactly counts as ready, as in poll.
    while (clock.now() < *deadline)
        if (auto s = clock.sleep_until(*deadline); !s) return s;
    return {};
}

Result<std::vector<uint32_t>> poll(MonotonicClock& clock, std::span<const Pollable* const> items) {
    if (items.empty()) return fail("poll: the list of pollables is empty");
    // Indices are returned as uint32_t, so a longer list could not be numbered.
    if (items.size() > std::numeric_limits<uint32_t>::max()) return fail("poll: too many pollables");
    for (;;) {
        std::vector<uint32_t> ready;
        // One reading serves the whole round, so all items are judged against the same instant.
        uint64_t now = clock.now();
        std::optional<uint64_t> earliest;
        for (size_t i = 0; i < items.size(); ++i) {
            const auto& d = items[i]->deadline;
            // With now = 100 and deadlines 100, none and 250, the result is {0, 1}. With only 150
            // and 250 nothing is ready, and the sleep lasts until 150.
            if (!d || now >= *d) {
                ready.push_back(static_cast<uint32_t>(i));
            } else if (!earliest || *d < *earliest) {
                earliest = *d;
            }
        }
        if (!ready.empty()) return ready;
        // earliest is set here: the list is not empty, and an item that is not ready has a
        // deadline.
        if (auto s = clock.sleep_until(*earliest); !s) return std::unexpected(s.error());
    }
}

std::shared_ptr<OutputSink> discard_sink() { return std::make_shared<DiscardSink>(); }
std::shared_ptr<OutputSink> process_stderr_sink() {
    static auto sink = std::make_shared<StderrSink>();
    return sink;
}
std::shared_ptr<InputSource> empty_source() {
    static auto source = std::make_shared<EmptySource>();
    return source;
}

// ---- input streams ----

StreamResult<std::vector<uint8_t>> InputStream::read(uint64_t len) {
    if (closed_) return std::unexpected(StreamError::closed_());
    // A zero-length read never asks the source, so it cannot discover the end and close the
    // stream.
    if (len == 0) return std::vector<uint8_t>{};
    auto r = source_->read(len);
    if (!r) {
        // The source's own error is reported once; later reads get closed.
        closed_ = true;
        return std::unexpected(r.error());
    }
    // Only nullopt ends the stream. An empty vector from the source is passed on and leaves it
    // open.
    if (!*r) {
        closed_ = true;
        return std::unexpected(StreamError::closed_());
    }
    return std::move(**r);
}

Result<StreamResult<std::vector<uint8_t>>> InputStream::blocking_read(MonotonicClock& clock, uint64_t len) {
    if (auto b = subscribe().block(clock); !b) return std::unexpected(b.error());
    return read(len);
}

StreamResult<uint64_t> InputStream::skip(uint64_t len) {
    // The bytes are read and dropped, so the count is what the source delivered, which may be less
    // than len.
    auto r = read(len);
    if (!r) return std::unexpected(r.error());
    return static_cast<uint64_t>(r->size());
}

Result<StreamResult<uint64_t>> InputStream::blocking_skip(MonotonicClock& clock, uint64_t len) {
    if (auto b = subscribe().block(clock); !b) return std::unexpected(b.error());
    return skip(len);
}

// ---- output streams ----

StreamResult<void> OutputStream::put(std::span<const uint8_t> bytes) {
    if (closed_) return std::unexpected(StreamError::closed_());
    auto w = sink_->write(bytes);
    if (!w) {
        // The sink's message reaches the caller only from this call, because later ones stop at
        // the check above.
        closed_ = true;
        return std::unexpected(StreamError::failed(w.error().message));
    }
    return {};
}

StreamResult<uint64_t> OutputStream::check_write() {
    if (closed_) return std::unexpected(StreamError::closed_());
    // The permit is a constant and is not used up: write() tests each call against it alone.
    return kWritePermit;
}

Result<StreamResult<void>> OutputStream::write(std::span<const uint8_t> bytes) {
    // Tested before closed_, so an oversized write is an outer error even on a closed stream, and
    // it leaves an open one open.
    if (bytes.size() > kWritePermit)
        return fail("output-stream.write: " + std::to_string(bytes.size()) + " bytes exceed the permit of " +
                    std::to_string(kWritePermit));
    return put(bytes);
}

Result<StreamResult<void>> OutputStream::blocking_write_and_flush(std::span<const uint8_t> bytes) {
    if (bytes.size() > kBlockingLimit)
        return fail("output-stream.blocking-write-and-flush: " + std::to_string(bytes.size()) +
                    " bytes exceed the limit of 4096");
    auto r = put(bytes);
    if (!r) return r;
    return flush();
}

StreamResult<void> OutputStream::flush() {
    if (closed_) return std::unexpected(StreamError::closed_());
    auto f = sink_->flush();
    if (!f) {
        closed_ = true;
        return std::unexpected(StreamError::failed(f.error().message));
    }
    return {};
}

Result<StreamResult<void>> OutputStream::write_zeroes(uint64_t len) {
    // Checked before the buffer is allocated, so len cannot demand an arbitrary amount of memory.
    if (len > kWritePermit)
        return fail("output-stream.write-zeroes: " + std::to_string(len) + " bytes exceed the permit of " +
                    std::to_string(kWritePermit));
    std::vector<uint8_t> zeroes(static_cast<size_t>(len), 0);
    return put(zeroes);
}

Result<StreamResult<void>> OutputStream::blocking_write_zeroes_and_flush(uint64_t len) {
    if (len > kBlockingLimit)
        return fail("output-stream.blocking-write-zeroes-and-flush: " + std::to_string(len) +
                    " bytes exceed the limit of 4096");
    std::vector<uint8_t> zeroes(static_cast<size_t>(len), 0);
    auto r = put(zeroes);
    if (!r) return r;
    return flush();
}

StreamResult<uint64_t> OutputStream::splice(InputStream& src, uint64_t len) {
    // Checked before reading, so a closed output does not consume bytes from src.
    if (closed_) return std::unexpected(StreamError::closed_());
    // A len above the permit is shortened rather than refused, and the returned count tells the
    // caller how much moved.
    auto bytes = src.read(std::min(len, kWritePermit));
    // An error or end of src is returned as the result, but this output stream stays open.
    if (!bytes) return std::unexpected(bytes.error());
    auto w = put(*bytes);
    if (!w) return std::unexpected(w.error());
    return static_cast<uint64_t>(bytes->size());
}

Result<StreamResult<uint64_t>> OutputStream::blocking_splice(MonotonicClock& clock, InputStream& src, uint64_t len) {
    if (auto b = src.subscribe().block(clock); !b) return std::unexpected(b.error());
    if (auto b = subscribe().block(clock); !b) return std::unexpected(b.error());
    return splice(src, len);
}

}  // namespace wasm::wasi
