// Test doubles for the WASI host: a clock whose sleeps move its time, a sink that records, a counting random
// source.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wasm/wasi/ctx.h"

namespace wasi_test {

class FakeClock : public wasm::wasi::MonotonicClock {
public:
    uint64_t time = 1000;
    std::vector<uint64_t> sleeps;  // the instants slept until
    uint64_t now() override { return time; }
    uint64_t resolution() override { return 1; }
    // When set, a sleep ends at once with this error instead.
    std::optional<std::string> interrupt;
    wasm::Result<void> sleep_until(uint64_t instant) override {
        sleeps.push_back(instant);
        if (interrupt) return std::unexpected(wasm::Error(*interrupt));
        if (instant > time) time = instant;
        return {};
    }
};

class RecordingSink : public wasm::wasi::OutputSink {
public:
    std::string text;
    int flushes = 0;
    bool broken = false;
    wasm::Result<void> write(std::span<const uint8_t> bytes) override {
        if (broken) return std::unexpected(wasm::Error("sink is broken"));
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    wasm::Result<void> flush() override {
        if (broken) return std::unexpected(wasm::Error("sink is broken"));
        ++flushes;
        return {};
    }
};

// Yields 1, 2, 3, ... as bytes, and counts its calls.
struct CountingRandom {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<uint8_t> next = std::make_shared<uint8_t>(1);
    wasm::wasi::SecureRandomSource source() const {
        auto c = calls;
        auto n = next;
        return [c, n](std::span<uint8_t> out) -> wasm::Result<void> {
            ++*c;
            for (auto& b : out) b = (*n)++;
            return {};
        };
    }
};

}  // namespace wasi_test
