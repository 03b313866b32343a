/*
 * Tests the framing and the reader that sorts what the parent sends. A frame is a four-byte
 * big-endian length followed by that many bytes of JSON. The reader passes each reply to the call
 * waiting in PendingReplies, turns a cancel message into a flag and queues everything else for the
 * main loop. It stops at the end of input, at a bad frame or when the queue's receiver has gone.
 * In the other direction, threads share one FrameWriter, which has to keep their frames whole.
 */
#include "ipc/ipc.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/standard_streams.h"
#include "test_support.h"

namespace runner {
namespace {
using test::frame_bytes;
using test::input_of;

// Three results are possible: an error for a bad frame, an empty optional for a clean end of
// input, and otherwise the parsed body.
std::expected<std::optional<Json>, std::string> read_one(const std::string& bytes) {
    int fd = input_of(bytes);
    auto out = read_frame(fd);
    ::close(fd);
    return out;
}

TEST(Frames, CleanEndOfInput) {
    // Input that stops before all four length bytes are there counts as a clean end, even after
    // one to three of them. The explicit counts are needed because a plain literal would end at
    // its first zero byte.
    for (std::string bytes :
         {std::string(), std::string("\0", 1), std::string("\0\0", 2), std::string("\0\0\0", 3)}) {
        auto r = read_one(bytes);
        ASSERT_TRUE(r) << bytes.size();
        EXPECT_FALSE(r->has_value());
    }
}

TEST(Frames, BadFrames) {
    // The truncated case announces five bytes and has two. The lengths over the limit are refused
    // from the four bytes alone, as no body follows: 01 00 00 01 is 16777216 + 1 = 16777217.
    // Nesting is refused at 128 levels, while the next test accepts 127.
    struct Case {
        std::string bytes;
        std::string error_contains;
    } cases[] = {
        {frame_bytes(""), ""},                                             // empty body is not JSON
        {frame_bytes("{}x"), ""},                                          // trailing characters
        {frame_bytes("{} {}"), ""},                                        // two values
        {frame_bytes(R"({"a":"\xff"})"), ""},                              // not UTF-8
        {frame_bytes(std::string(128, '[') + std::string(128, ']')), ""},  // 128 levels
        {std::string("\0\0\0\x05{}", 6), "ended"},                         // truncated body
        {std::string("\x01\0\0\x01", 4), "frame of 16777217 bytes is over the limit"},
        {std::string("\xff\xff\xff\xff", 4), "frame of 4294967295 bytes is over the limit"},
    };
    for (const Case& c : cases) {
        auto r = read_one(c.bytes);
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_NE(r.error().find(c.error_contains), std::string::npos) << r.error();
    }
}

TEST(Frames, AcceptedBodies) {
    struct Case {
        std::string body;
        // Null means that the body only has to parse; its content isn't compared.
        Json expected;
    } cases[] = {
        {"{\"type\":\"init\"}\r\n", Json{{"type", "init"}}},
        {" \t[1]\n ", Json::array({1})},
        {std::string(127, '[') + std::string(127, ']'), nullptr},
        {"\"text\"", "text"},
    };
    for (const Case& c : cases) {
        auto r = read_one(frame_bytes(c.body));
        ASSERT_TRUE(r && r->has_value()) << c.body << ": " << (r ? "" : r.error());
        if (!c.expected.is_null()) {
            EXPECT_EQ(**r, c.expected);
        }
    }
}

TEST(Frames, LargestBodyIsAccepted) {
    // The two quotes count towards the limit, so the body is exactly kMaxFrameBytes long and the
    // text inside it two bytes shorter.
    std::string body = "\"" + std::string(kMaxFrameBytes - 2, 'a') + "\"";
    auto r = read_one(frame_bytes(body));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->get_ref<const std::string&>().size(), kMaxFrameBytes - 2);
}

TEST(Frames, OutboundIsCompactAndSorted) {
    Json done = reply_message(7, std::unexpected(refused_error("no plugin loaded (send init first)")));
    // The first four bytes are the length, so substr(4) leaves the body.
    EXPECT_EQ(
        encode_frame(done).substr(4),
        R"J({"error":{"kind":"refused","message":"no plugin loaded (send init first)"},"id":7,"type":"done"})J");
    EXPECT_EQ(encode_frame(reply_message(nullptr, Json{{"z", 1}, {"a", 2.5}})).substr(4),
              R"({"id":null,"ok":{"a":2.5,"z":1},"type":"done"})");
    std::string f = encode_frame(Json("é"));
    // The length counts bytes, not characters: é takes two in UTF-8 and the quotes two more, which
    // makes 4.
    EXPECT_EQ(f.substr(0, 4), std::string("\0\0\0\x04", 4));
}

// What one run of the reader left behind: the queued messages in order, the text it wrote as
// diagnostics, and whether the cancel flag was set.
struct ReaderRun {
    std::vector<Json> queued;
    std::string diagnostics;
    bool cancelled = false;
};

// Runs the stdin reader over `input` to its end, then drains the queue.
ReaderRun run_reader(const std::string& input, std::shared_ptr<PendingReplies> pending = nullptr) {
    if (!pending) pending = std::make_shared<PendingReplies>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_message_queue();
    int in = input_of(input);
    int diag = test::scratch_fd();
    // Runs on this thread, so all effects are there when it returns. The sender is moved in so
    // that the queue closes with the reader; if a sender stayed alive here, the drain loop below
    // would never see an end.
    read_parent_messages(in, pending, cancel, std::move(sender), diag);
    ReaderRun run;
    while (auto m = receiver.recv()) run.queued.push_back(*m);
    run.diagnostics = test::read_all_fd(diag);
    run.cancelled = cancel->load();
    ::close(in);
    ::close(diag);
    return run;
}

TEST(StdinReader, QueuesInOrderAndAnswersQueuedAfterABadFrame) {
    // Six frames, three of them queued: the call, the array and the one whose type is 5, since the
    // reader leaves odd messages for the loop to answer. The cancel only sets the flag, the broken
    // {}x ends the reading, and so the exit behind it is never seen.
    std::string input = frame_bytes(R"({"type":"call","id":1})") + frame_bytes("[1,2]") +
                        frame_bytes(R"({"type":"cancel"})") + frame_bytes(R"({"type":5,"id":2})") +
                        frame_bytes("{}x") + frame_bytes(R"({"type":"exit"})");
    ReaderRun run = run_reader(input);
    ASSERT_EQ(run.queued.size(), 3u);
    EXPECT_EQ(run.queued[0]["id"], 1);
    EXPECT_EQ(run.queued[1], Json::array({1, 2}));
    EXPECT_EQ(run.queued[2]["id"], 2);
    EXPECT_TRUE(run.cancelled);
    EXPECT_EQ(run.diagnostics.rfind("[runner] bad frame from the host: ", 0), 0u) << run.diagnostics;
    EXPECT_EQ(run.diagnostics.back(), '\n');
}

TEST(StdinReader, OverLimitFrameIsReportedWithItsLength) {
    // The good frame before the bad one is still delivered; a bad frame ends the reading but takes
    // nothing back.
    ReaderRun run = run_reader(frame_bytes("1") + std::string("\x01\0\0\x01", 4));
    EXPECT_EQ(run.queued.size(), 1u);
    EXPECT_EQ(run.diagnostics,
              "[runner] bad frame from the host: frame of 16777217 bytes is over the limit\n");
}

TEST(StdinReader, CleanEndInsideLengthSaysNothing) {
    ReaderRun run = run_reader(frame_bytes("1") + std::string("\0\0", 2));
    EXPECT_EQ(run.queued.size(), 1u);
    EXPECT_EQ(run.diagnostics, "");
}

TEST(StdinReader, RepliesReachOnlyTheirWaitingCall) {
    auto pending = std::make_shared<PendingReplies>();
    // A slot has two halves: the sender goes into the pending table under the call's id, and the
    // receiver stays with whoever waits.
    auto [s3, r3] = make_reply_slot();
    auto [s4, r4] = make_reply_slot();
    pending->entries.emplace(3, std::move(s3));
    pending->entries.emplace(4, std::move(s4));
    // "3" and 3.0 match nothing; a reply for 9 nobody waits for is dropped; 4 gets its frame.
    std::string input = frame_bytes(R"({"type":"reply","id":"3","ok":1})") +
                        frame_bytes(R"({"type":"reply","id":3.0,"ok":2})") +
                        frame_bytes(R"({"type":"reply","id":9,"ok":3})") +
                        frame_bytes(R"({"type":"reply","id":4,"ok":4})");
    // Watch entry 3 before the end of input clears it: it must still be waiting after the three misses.
    int in = input_of(input);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_message_queue();
    std::optional<Json> got4;
    // wait() blocks until its reply comes, so it gets a thread of its own while the reader runs on
    // this one.
    std::thread waiter([&, r = std::move(r4)]() mutable { got4 = r.wait(); });
    read_parent_messages(in, pending, cancel, std::move(sender), test::scratch_fd());
    waiter.join();
    ASSERT_TRUE(got4);
    EXPECT_EQ((*got4)["ok"], 4);
    EXPECT_EQ((*got4)["type"], "reply");
    // Entry 3 got nothing and was dropped at the end of input: its waiter learns that no reply will come.
    EXPECT_FALSE(r3.wait());
    // Both ways out of the table are covered: entry 4 left it with its reply, entry 3 at the end
    // of input.
    EXPECT_TRUE(pending->entries.empty());
    // Replies don't go to the main queue, not even the three that matched no waiting call.
    EXPECT_FALSE(receiver.recv());
    ::close(in);
}

TEST(StdinReader, StopsWhenTheLoopIsGone) {
    auto pending = std::make_shared<PendingReplies>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_message_queue();
    { QueueReceiver gone = std::move(receiver); }
    int in = input_of(frame_bytes("1") + frame_bytes(R"({"type":"cancel"})"));
    read_parent_messages(in, pending, cancel, std::move(sender), test::scratch_fd());
    EXPECT_FALSE(cancel->load());  // nothing after the refused push was read
    ::close(in);
}

TEST(ParentLinkWrites, FramesDoNotInterleave) {
    int out = test::scratch_fd();
    // All the threads write through this one FrameWriter. Separate writers on the same descriptor
    // would share nothing that keeps their frames apart.
    ParentLink link{std::make_shared<FrameWriter>(out), std::make_shared<PendingReplies>(),
                    std::make_shared<std::atomic<std::uint64_t>>(1)};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) write_frame(link, Json{{"t", t}, {"pad", std::string(300, 'x')}});
        });
    }
    for (auto& w : writers) w.join();
    // The output is split again by the lengths in it, so a frame torn by another would give a
    // wrong count or a body that doesn't parse. Four threads with 200 frames each make 800.
    auto bodies = test::frame_bodies(test::read_all_fd(out));
    ASSERT_EQ(bodies.size(), 800u);
    for (auto& b : bodies) EXPECT_TRUE(platform::json::parses(b));
    ::close(out);
}

TEST(ParentLinkWrites, WriteToAClosedPipeIsIgnored) {
    int fds[2];
    ASSERT_EQ(test::make_pipe(fds), 0);
    ::close(fds[0]);
    // Has to come before the write: on POSIX systems, writing to a pipe without a reader raises
    // SIGPIPE, which by default ends the process.
    platform::prepare_binary_standard_streams();  // a write to a reader that has gone fails, no more
    ParentLink link{std::make_shared<FrameWriter>(fds[1]), std::make_shared<PendingReplies>(),
                    std::make_shared<std::atomic<std::uint64_t>>(1)};
    write_frame(link, Json("lost"));  // returns; nothing to report
    ::close(fds[1]);
}

}  // namespace
}  // namespace runner
