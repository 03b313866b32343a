/*
 * Runs host calls end to end: call_host writes a request frame into one pipe, a thread playing the
 * parent reads it and writes a reply into the other, and the real reader hands that reply to the
 * waiting call. HostState ties the two ends together, holding the parent link with its id counter,
 * the cancel flag, the grant and the deadline. A test starts parent() before it makes a call that
 * needs an answer. Calls refused locally, log frames and a link whose input has already ended are
 * tested without that thread.
 */
#include "host/call_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "host/log_host.h"
#include "test_support.h"

namespace runner {
namespace {
using namespace std::chrono_literals;

// A plugin's HostState wired to a small parent over two pipes, with the real stdin reader between them.
class RoundTrip : public ::testing::Test {
  protected:
    // In each pipe, element 0 is the read end and element 1 the write end. The runner keeps
    // to_runner[0] and to_parent[1], the parent the other two.
    void SetUp() override {
        int to_parent[2], to_runner[2];
        ASSERT_EQ(test::make_pipe(to_parent), 0);
        ASSERT_EQ(test::make_pipe(to_runner), 0);
        parent_in_ = to_parent[0];
        parent_out_ = to_runner[1];
        runner_in_ = to_runner[0];
        ParentChannel channel = start_parent_link(runner_in_, to_parent[1], test::scratch_fd());
        runner_out_ = to_parent[1];
        state_.parent = channel.parent;
        state_.cancel = channel.cancel;
        // The receiver is kept for the whole test because a reader whose queue has lost its
        // receiver stops at the next message it tries to queue.
        inbox_.emplace(std::move(channel.inbox));
        reader_ = std::move(channel.reader);
        state_.grant = {"notes", "store"};
        state_.deadline = Clock::now() + 10s;
    }
    // The order matters. The parent thread goes first because it may still write to or close
    // parent_out_. Closing that end then gives the reader its end of input; joining the reader
    // before this would wait forever. The descriptors the threads were using are closed last.
    void TearDown() override {
        if (parent_thread_.joinable()) parent_thread_.join();
        if (parent_out_ >= 0) ::close(parent_out_);
        if (reader_.joinable()) reader_.join();  // it ends with its input
        ::close(runner_in_);
        ::close(parent_in_);
        ::close(runner_out_);
    }

    // The parent answers each host frame it reads with `answer(request)` (nullopt: close its output instead).
    void parent(std::function<std::optional<std::string>(const Json&)> answer, int frames = 1) {
        // The lambda copies `answer` and `frames`, since parent() returns while the thread is
        // still running.
        parent_thread_ = std::thread([this, answer, frames] {
            for (int i = 0; i < frames; ++i) {
                auto request = read_frame(parent_in_);
                if (!request || !request->has_value()) return;
                // Stored before the reply goes out, so a call that has got its reply finds its own
                // request at the back of the list.
                requests_.push_back(**request);
                auto body = answer(**request);
                if (!body) {
                    ::close(parent_out_);
                    // Marks the end as closed, so TearDown doesn't close a descriptor number that
                    // may have been given out again by then.
                    parent_out_ = -1;
                    return;
                }
                std::string bytes = test::frame_bytes(*body);
                ASSERT_EQ(::write(parent_out_, bytes.data(), bytes.size()),
                          static_cast<ssize_t>(bytes.size()));
            }
        });
    }

    // `members` is pasted in after the id, so it must be empty or start with a comma. For request
    // 1, `,"ok":true` gives {"type":"reply","id":1,"ok":true}. The id is taken from the request
    // because that is how a reply finds its call.
    static std::function<std::optional<std::string>(const Json&)> reply_with(std::string members) {
        return [members](const Json& req) -> std::optional<std::string> {
            return R"({"type":"reply","id":)" + std::to_string(req["id"].get<std::uint64_t>()) + members +
                   "}";
        };
    }

    HostState state_;
    std::optional<QueueReceiver> inbox_;
    std::vector<Json> requests_;
    std::thread parent_thread_;
    std::thread reader_;
    int parent_in_ = -1, parent_out_ = -1, runner_in_ = -1, runner_out_ = -1;
};

TEST_F(RoundTrip, SendsTheRequestAndReturnsOk) {
    parent(reply_with(R"(,"ok":{"b":1})"));
    HostCallOutcome out = call_host(state_, "notes.block", Json::array({"blk", nullptr}));
    // Joined before requests_ is read, so the thread can't be changing the list meanwhile.
    // TearDown then finds nothing left to join.
    parent_thread_.join();
    ASSERT_TRUE(std::holds_alternative<Json>(out));
    EXPECT_EQ(std::get<Json>(out), (Json{{"b", 1}}));
    ASSERT_EQ(requests_.size(), 1u);
    // The whole frame is compared as text: members come out sorted by name, and the first id on a
    // new link is 1.
    EXPECT_EQ(platform::json::write(requests_[0]),
              R"({"args":["blk",null],"call":"notes.block","id":1,"type":"host"})");
}

// An "error" member decides the outcome even when it is null and "ok" is there too. The kinds
// not-allowed, budget-reached and unavailable have cases of their own; "refused", a kind that
// isn't a string and an error that isn't an object all give Failed. Where no message text can be
// read, it becomes "refused".
TEST_F(RoundTrip, ReplyErrorMapping) {
    using C = HostCallError::Case;
    struct Case {
        std::string members;
        HostCallOutcome expected;
    } cases[] = {
        {"", Json(nullptr)},  // neither ok nor error
        {R"(,"ok":[1])", Json::array({1})},
        {R"(,"error":"boom")", HostCallError{C::Failed, "refused"}},
        {R"(,"error":null,"ok":1)", HostCallError{C::Failed, "refused"}},
        {R"(,"error":{"kind":"not-allowed"})", HostCallError{C::NotAllowed, "refused"}},
        {R"(,"error":{"kind":"refused","message":"m"})", HostCallError{C::Failed, "m"}},
        {R"(,"error":{"kind":"budget-reached","message":"b"})", HostCallError{C::BudgetReached, "b"}},
        {R"(,"error":{"kind":"unavailable","message":"u"})", HostCallError{C::Unavailable, "u"}},
        {R"(,"error":{"kind":5,"message":7})", HostCallError{C::Failed, "refused"}},
    };
    // The counter lives in the thread's copy of the lambda and moves on once per request, so reply
    // n belongs to case n as long as the loop below makes one call per case.
    parent(
        [&, i = 0](const Json& req) mutable -> std::optional<std::string> {
            return reply_with(cases[i++].members)(req);
        },
        static_cast<int>(std::size(cases)));
    std::uint64_t expected_id = 1;
    for (const Case& c : cases) {
        HostCallOutcome out = call_host(state_, "store.get", Json::array());
        EXPECT_EQ(out, c.expected) << c.members;
        EXPECT_EQ(requests_.back()["id"], expected_id++);
    }
}

// No parent thread runs here, so a call that did send its request would wait with nobody to answer
// it.
TEST_F(RoundTrip, LocalRefusalsSendNothing) {
    state_.loading = true;
    EXPECT_EQ(call_host(state_, "notes.block", Json::array()),
              HostCallOutcome(HostCallError{HostCallError::Case::Failed,
                                            "notes.block: no host calls while the plugin loads"}));
    // The trap form puts the call's name in front of the message, and this message already starts
    // with it, hence the name twice.
    EXPECT_EQ(call_host_or_trap(state_, "notes.block", Json::array()).error().message,
              "notes.block: notes.block: no host calls while the plugin loads");
    state_.loading = false;
    EXPECT_EQ(call_host(state_, "ai.structured", Json::array()),
              HostCallOutcome(HostCallError{HostCallError::Case::NotAllowed,
                                            "ai.structured: its grant doesn't cover ai"}));
    // "notes" is granted but "notesx" is not: the part before the dot must match a granted name as
    // a whole, not just begin with one.
    EXPECT_EQ(call_host(state_, "notesx.block", Json::array()),
              HostCallOutcome(HostCallError{HostCallError::Case::NotAllowed,
                                            "notesx.block: its grant doesn't cover notesx"}));
    // A name without "." is its own interface.
    EXPECT_EQ(call_host(state_, "Notes", Json::array()),
              HostCallOutcome(
                  HostCallError{HostCallError::Case::NotAllowed, "Notes: its grant doesn't cover Notes"}));
    EXPECT_EQ(state_.parent.next_id->load(), 1u);  // no id was taken
}

TEST_F(RoundTrip, TrapFormsAndGrantWithoutDot) {
    // With the bare name granted, a call without a dot passes the grant check and reaches the
    // parent, which is why two frames are answered.
    state_.grant.insert("Notes");
    parent(reply_with(R"(,"error":{"kind":"failed","message":"gone wrong"})"), 2);
    // The same error reply takes two forms: here it becomes a trap whose text starts with the
    // call's name, while plain call_host below returns it as a HostCallError.
    auto trapped = call_host_or_trap(state_, "store.set", Json::array());
    ASSERT_FALSE(trapped);
    EXPECT_EQ(trapped.error().message, "store.set: gone wrong");
    EXPECT_TRUE(std::holds_alternative<HostCallError>(call_host(state_, "Notes", Json::array())));
}

TEST_F(RoundTrip, WaitingTimePushesTheDeadlineBack) {
    Clock::time_point before = state_.deadline;
    parent([](const Json& req) -> std::optional<std::string> {
        std::this_thread::sleep_for(300ms);
        return reply_with(R"(,"ok":true)")(req);
    });
    auto out = call_host_or_trap(state_, "notes.block", Json::array());
    ASSERT_TRUE(out);
    // The parent sleeps 300 ms before it answers, and at least that much must be added to the
    // deadline, so that a slow host doesn't use up the plugin's own time. The upper bound is loose
    // to allow for a busy machine.
    EXPECT_GE(state_.deadline - before, 300ms);
    EXPECT_LT(state_.deadline - before, 5s);
}

TEST_F(RoundTrip, HostWentAwayWhenInputEnds) {
    Clock::time_point before = state_.deadline;
    parent([](const Json&) { return std::nullopt; });
    HostCallOutcome out = call_host(state_, "notes.block", Json::array());
    EXPECT_EQ(out, HostCallOutcome(Trap{"the host went away"}));
    // The deadline moves only when a reply came; a wait that ends because the host has gone leaves
    // it as it was.
    EXPECT_EQ(state_.deadline, before);
    EXPECT_FALSE(inbox_->recv());  // the queue closed too
}

TEST_F(RoundTrip, CancelWhileWaitingIsSeenAfterTheReply) {
    // Three steps in a fixed order: send the cancel frame, wait up to 500 x 10 ms = 5 s for the
    // reader to set the flag, and only then reply. Replying earlier could let the call return
    // before the cancel was seen.
    parent([this](const Json& req) -> std::optional<std::string> {
        std::string cancel = test::frame_bytes(R"({"type":"cancel"})");
        EXPECT_EQ(::write(parent_out_, cancel.data(), cancel.size()), static_cast<ssize_t>(cancel.size()));
        // Set by the reader while the call still waits.
        for (int i = 0; i < 500 && !state_.cancel->load(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(state_.cancel->load());
        return reply_with(R"(,"ok":1)")(req);
    });
    // The cancel doesn't cut the wait short: the call still returns its reply, and the plugin is
    // stopped at the epoch check after it.
    auto out = call_host_or_trap(state_, "notes.block", Json::array());
    ASSERT_TRUE(out);
    // The next epoch check interrupts the plugin as cancelled.
    EXPECT_EQ(check_epoch_deadline(state_), EpochDecision::Interrupt);
    EXPECT_EQ(state_.stop_cause, StopCause::Cancelled);
}

TEST_F(RoundTrip, LogFrames) {
    // Logging must work in the state where host calls are refused: while the plugin loads and with
    // nothing granted. The test reads the frames itself, as no parent thread is running.
    state_.loading = true;
    state_.grant.clear();
    LogHost::log(state_, LogLevel::Warn, "careful \"now\"");
    LogHost::log(state_, LogLevel::Debug, "");
    auto first = read_frame(parent_in_);
    auto second = read_frame(parent_in_);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(platform::json::write(**first), R"({"level":"warn","message":"careful \"now\"","type":"log"})");
    EXPECT_EQ((**second)["level"], "debug");
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

TEST(RoundTripAfterEnd, CallAfterTheInputEndedDoesNotWait) {
    int in = test::input_of("");
    int out = test::scratch_fd();
    ParentChannel channel = start_parent_link(in, out, test::scratch_fd());
    // Waiting for the queue to close fixes the order: the call below surely starts after the input
    // has ended, so it must notice this by itself instead of waiting for a reply.
    EXPECT_FALSE(channel.inbox.recv());  // the reader has ended
    channel.reader.join();
    HostState state;
    state.parent = channel.parent;
    state.grant = {"notes"};
    auto before = state.deadline;
    EXPECT_EQ(call_host(state, "notes.block", Json::array()), HostCallOutcome(Trap{"the host went away"}));
    EXPECT_EQ(state.deadline, before);
    ::close(in);
    ::close(out);
}

}  // namespace
}  // namespace runner
