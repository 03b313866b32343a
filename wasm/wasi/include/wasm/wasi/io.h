// The WASI io semantics, independent of how they are bound to a component: errors, pollables, input and output
// streams, and poll over a list of pollables. Nothing here spins: waiting is done by sleeping on the monotonic
// clock until the earliest instant that can make a pollable ready.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wasm/core/error.h"
#include "wasm/wasi/clocks.h"

namespace wasm::wasi {

// The record behind a `wasi:io/error.error` resource.
struct IoError {
    std::string debug;
};

// `stream-error`: either the last operation failed (with the error record that becomes a resource) or the
// stream is closed.
struct StreamError {
    bool closed = true;
    IoError failure;  // when !closed
    static StreamError closed_() { return {true, {}}; }
    static StreamError failed(std::string debug) { return {false, {std::move(debug)}}; }
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

// The record behind a `pollable`: ready now, or ready once the monotonic clock reaches `deadline`.
struct Pollable {
    std::optional<uint64_t> deadline;  // none: always ready
    static Pollable ready_now() { return {}; }
    static Pollable at(uint64_t instant) { return {instant}; }
    bool ready(MonotonicClock& clock) const { return !deadline || clock.now() >= *deadline; }
    // Returns once the pollable is ready, sleeping until its instant; fails when the clock's sleep does.
    Result<void> block(MonotonicClock& clock) const;
};

// Waits until at least one of `items` is ready and returns the positions of all ready ones, in order. Sleeps
// until the earliest deadline when none is ready. An empty list is an error (the guest traps): it could never
// become ready.
Result<std::vector<uint32_t>> poll(MonotonicClock& clock, std::span<const Pollable* const> items);

// Where an output stream's bytes go.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // Writes all of `bytes`; a failure carries the reason.
    virtual Result<void> write(std::span<const uint8_t> bytes) = 0;
    virtual Result<void> flush() = 0;
};

// A sink that accepts and discards everything.
std::shared_ptr<OutputSink> discard_sink();
// A sink writing to the process's own standard error through the C standard library.
std::shared_ptr<OutputSink> process_stderr_sink();

// Where an input stream's bytes come from.
class InputSource {
public:
    virtual ~InputSource() = default;
    // Up to `max` bytes; an empty result means no bytes now; nullopt means the end of input.
    virtual StreamResult<std::optional<std::vector<uint8_t>>> read(uint64_t max) = 0;
};

// A source that is at its end from the start.
std::shared_ptr<InputSource> empty_source();

// The record behind an `input-stream`. Reads return promptly; the blocking forms wait on `subscribe`'s
// pollable first. Once the source has ended, every operation gives `closed`.
class InputStream {
public:
    explicit InputStream(std::shared_ptr<InputSource> source) : source_(std::move(source)) {}
    StreamResult<std::vector<uint8_t>> read(uint64_t len);
    // The blocking forms fail (the guest traps) only when the clock's sleep fails.
    Result<StreamResult<std::vector<uint8_t>>> blocking_read(MonotonicClock& clock, uint64_t len);
    StreamResult<uint64_t> skip(uint64_t len);
    Result<StreamResult<uint64_t>> blocking_skip(MonotonicClock& clock, uint64_t len);
    Pollable subscribe() const { return Pollable::ready_now(); }
    bool closed() const { return closed_; }

private:
    std::shared_ptr<InputSource> source_;
    bool closed_ = false;
};

// The record behind an `output-stream`. Writes go to the sink at once, so the stream is always ready and
// `check-write` always permits `kWritePermit` bytes. A failure of the sink is reported once as
// `last-operation-failed`; the stream is closed from then on.
class OutputStream {
public:
    static constexpr uint64_t kWritePermit = 1u << 20;
    static constexpr uint64_t kBlockingLimit = 4096;

    explicit OutputStream(std::shared_ptr<OutputSink> sink) : sink_(std::move(sink)) {}

    StreamResult<uint64_t> check_write();
    // A write longer than the permit is an error of the guest (Result error: the guest traps).
    Result<StreamResult<void>> write(std::span<const uint8_t> bytes);
    Result<StreamResult<void>> blocking_write_and_flush(std::span<const uint8_t> bytes);
    StreamResult<void> flush();
    StreamResult<void> blocking_flush() { return flush(); }
    Result<StreamResult<void>> write_zeroes(uint64_t len);
    Result<StreamResult<void>> blocking_write_zeroes_and_flush(uint64_t len);
    // Moves up to `len` bytes (and no more than the permit) from `src` to this stream.
    StreamResult<uint64_t> splice(InputStream& src, uint64_t len);
    Result<StreamResult<uint64_t>> blocking_splice(MonotonicClock& clock, InputStream& src, uint64_t len);
    Pollable subscribe() const { return Pollable::ready_now(); }
    bool closed() const { return closed_; }

private:
    StreamResult<void> put(std::span<const uint8_t> bytes);
    std::shared_ptr<OutputSink> sink_;
    bool closed_ = false;
};

}  // namespace wasm::wasi
