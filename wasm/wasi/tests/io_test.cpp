#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support.h"
#include "wasm/wasi/io.h"

using namespace wasm::wasi;
using wasi_test::FakeClock;
using wasi_test::RecordingSink;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Poll, ReturnsEveryReadyPollableWithoutSleeping) {
    FakeClock clock;
    Pollable a = Pollable::at(5000), b = Pollable::ready_now(), c = Pollable::at(500);
    const Pollable* items[] = {&a, &b, &c};
    auto r = poll(clock, items);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST(Poll, SleepsOnceUntilTheEarliestDeadline) {
    FakeClock clock;
    Pollable a = Pollable::at(9000), b = Pollable::at(3000), c = Pollable::at(7000);
    const Pollable* items[] = {&a, &b, &c};
    auto r = poll(clock, items);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<uint32_t>{1}));
    EXPECT_EQ(clock.sleeps, (std::vector<uint64_t>{3000}));
}

TEST(Poll, EmptyListIsAnError) {
    FakeClock clock;
    auto r = poll(clock, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("empty"), std::string::npos);
}

TEST(Poll, BlockSleepsUntilTheInstantOnTheSystemClock) {
    auto clock = system_monotonic_clock();
    uint64_t start = clock->now();
    Pollable p = Pollable::at(start + 20'000'000);  // 20 ms
    EXPECT_FALSE(p.ready(*clock));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.block(*clock).has_value());
    auto slept = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(p.ready(*clock));
    EXPECT_GE(clock->now(), start + 20'000'000);
    EXPECT_GE(slept, std::chrono::milliseconds(19));
}

TEST(Poll, PollOnTheSystemClockWakesForTheEarliest) {
    auto clock = system_monotonic_clock();
    uint64_t now = clock->now();
    Pollable late = Pollable::at(now + 3'600'000'000'000ull), soon = Pollable::at(now + 5'000'000);
    const Pollable* items[] = {&late, &soon};
    auto r = poll(*clock, items);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<uint32_t>{1}));
}

TEST(InputStream, EmptySourceEndsAtOnce) {
    FakeClock clock;
    InputStream s(empty_source());
    EXPECT_TRUE(s.subscribe().ready(clock));
    auto r = s.read(100);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().closed);
    EXPECT_TRUE(s.closed());
    for (auto res : {s.blocking_read(clock, 10).value().has_value(), s.skip(10).has_value(),
                     s.blocking_skip(clock, 10).value().has_value()})
        EXPECT_FALSE(res);
    EXPECT_TRUE(s.blocking_read(clock, 10).value().error().closed);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST(OutputStream, WritesReachTheSinkWithinThePermit) {
    auto sink = std::make_shared<RecordingSink>();
    OutputStream s(sink);
    auto permit = s.check_write();
    ASSERT_TRUE(permit.has_value());
    EXPECT_GT(*permit, 0u);
    ASSERT_TRUE(s.write(bytes("hello ")).value().has_value());
    ASSERT_TRUE(s.blocking_write_and_flush(bytes("world")).value().has_value());
    ASSERT_TRUE(s.write_zeroes(2).value().has_value());
    ASSERT_TRUE(s.blocking_write_zeroes_and_flush(1).value().has_value());
    ASSERT_TRUE(s.flush().has_value());
    EXPECT_EQ(sink->text, std::string("hello world") + std::string(3, '\0'));
    EXPECT_GE(sink->flushes, 3);
}

TEST(OutputStream, BrokenPreconditionsAreErrors) {
    auto sink = std::make_shared<RecordingSink>();
    OutputStream s(sink);
    std::vector<uint8_t> big(OutputStream::kWritePermit + 1, 'x');
    EXPECT_FALSE(s.write(big).has_value());
    std::vector<uint8_t> over_blocking(4097, 'x');
    EXPECT_FALSE(s.blocking_write_and_flush(over_blocking).has_value());
    EXPECT_FALSE(s.blocking_write_zeroes_and_flush(4097).has_value());
    EXPECT_FALSE(s.write_zeroes(OutputStream::kWritePermit + 1).has_value());
    // Exactly at the limits is fine.
    std::vector<uint8_t> at_blocking(4096, 'y');
    EXPECT_TRUE(s.blocking_write_and_flush(at_blocking).value().has_value());
    EXPECT_EQ(sink->text.size(), 4096u);
}

TEST(OutputStream, SinkFailureIsReportedOnceThenClosed) {
    auto sink = std::make_shared<RecordingSink>();
    sink->broken = true;
    OutputStream s(sink);
    auto first = s.write(bytes("x")).value();
    ASSERT_FALSE(first.has_value());
    EXPECT_FALSE(first.error().closed);
    EXPECT_EQ(first.error().failure.debug, "sink is broken");
    sink->broken = false;
    auto second = s.write(bytes("y")).value();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().closed);
    EXPECT_FALSE(s.check_write().has_value());
    EXPECT_FALSE(s.flush().has_value());
    EXPECT_TRUE(sink->text.empty());
}

TEST(OutputStream, DiscardSinkAcceptsEverything) {
    OutputStream s(discard_sink());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.write(bytes("ignored")).value().has_value());
    EXPECT_TRUE(s.blocking_flush().has_value());
    EXPECT_EQ(*s.check_write(), OutputStream::kWritePermit);
}

TEST(OutputStream, SpliceFromAnEndedInputIsClosed) {
    FakeClock clock;
    auto sink = std::make_shared<RecordingSink>();
    OutputStream out(sink);
    InputStream in(empty_source());
    auto r = out.splice(in, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().closed);
    EXPECT_FALSE(out.blocking_splice(clock, in, 10).value().has_value());
    EXPECT_FALSE(out.closed());  // the output itself is still open
    EXPECT_TRUE(sink->text.empty());
}

TEST(Poll, AnInterruptedSleepEndsTheWait) {
    FakeClock clock;
    clock.interrupt = "time budget spent";
    Pollable a = Pollable::at(5000);
    const Pollable* items[] = {&a};
    auto r = poll(clock, items);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "time budget spent");
    auto b = a.block(clock);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(clock.sleeps.size(), 2u);  // one sleep each, no retry loop
}
