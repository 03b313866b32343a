/*
 * Tests how the output of a server process is read. Bytes become lines, and a line's prefix
 * decides whether it announces a port, asks something of the secrets vault or belongs in the log.
 * Ports travel through a channel to the waiting side; the vault works on a credential store and
 * replies on the server's standard input. After tables for the separate steps, the fixture plays
 * the server with pipes: it writes the output, closes that end and then runs the reader on the
 * same thread. The end of the output ends the reader, and the loss of its sender ends the wait for
 * ports.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/secrets/memory_credential_store.h"
#include "platform/credential_store.h"
#include "server_readers.h"

namespace {

using namespace std::chrono_literals;

TEST(ReadyLine, PortParsingTable) {
    // An unsigned integer beyond 16 bits wraps: 70000 - 65536 = 4464. Otherwise the spelling
    // counts, not the value: -0, 8080.0 and 8e3 are refused although each equals a whole number.
    // Port 0 is a result of its own, distinct from no port.
    struct Case {
        const char* json;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {R"({"port":8080})", 8080},
        {R"({"port":70000})", 4464},
        {R"({"port":0})", 0},
        {R"({"port":65535,"extra":true})", 65535},
        {R"({"port":-1})", std::nullopt},
        {R"({"port":-0})", std::nullopt},
        {R"({"port":8080.0})", std::nullopt},
        {R"({"port":8e3})", std::nullopt},
        {R"({"port":"8080"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([8080])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::parse_ready_payload(c.json), c.port) << c.json;
}

TEST(StdoutLines, ClassifiedByTheirExactPrefix) {
    using K = desktop::StdoutLineKind;
    // The space after the word is part of the prefix. "@@tovrin:ready " with nothing behind it is
    // still a Ready line, whose empty payload the parser then refuses, while the same text without
    // the space is ordinary output. Case matters too.
    struct Case {
        const char* line;
        K kind;
    } cases[] = {
        {"@@tovrin:ready {\"port\":1}", K::Ready},
        {"@@tovrin:ready ", K::Ready},
        {"@@tovrin:ready{\"port\":1}", K::Log},
        {"@@tovrin:ready", K::Log},
        {"@@TOVRIN:ready {}", K::Log},
        {"@@tovrin:secret {\"reload\":true}", K::Broker},
        {"@@tovrin:secret", K::Log},
        {"plain output", K::Log},
        {"", K::Log},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::classify_stdout_line(c.line), c.kind) << c.line;
}

TEST(LineSplitting, LfEndsALineAndOnlyOneCrBeforeItIsDropped) {
    // A CR counts as part of the line end just when an LF follows it, so "cr at end\r" keeps its
    // CR. The last case puts CR and LF in different chunks, and they still count as a pair.
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"abc\r\n"}, {"abc"}},
        {{"abc\r\r\n"}, {"abc\r"}},
        {{"a\rb\n"}, {"a\rb"}},
        {{"\n"}, {""}},
        {{"last without lf"}, {"last without lf"}},
        {{"cr at end\r"}, {"cr at end\r"}},
        {{"spl", "it\nacross", " chunks\n"}, {"split", "across chunks"}},
        {{"ab\r", "\ncd"}, {"ab", "cd"}},
    };
    for (const auto& c : cases) {
        desktop::LineSplitter s;
        std::vector<std::string> raw;
        for (const auto& chunk : c.chunks) s.feed(chunk, raw);
        // finish() hands over what follows the last LF. After "a\nb\n" there is nothing, so no
        // empty third line appears.
        if (auto last = s.finish()) raw.push_back(*last);
        std::vector<std::string> got;
        // The raw lines must still carry their LF here, since it is what lets trim_line_end tell
        // "abc\r\n", which loses its CR, from "cr at end\r", which doesn't.
        for (const auto& r : raw) got.emplace_back(desktop::trim_line_end(r));
        EXPECT_EQ(got, c.lines);
    }
}

TEST(LineSplitting, ALineLongerThanTheBufferStaysWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string big(20000, 'x');
    // Written from a second thread, so that a pipe holding less than the text can't block the
    // test. Closing the write end is what lets read_lines return, and it also delivers "next",
    // which has no LF.
    std::thread writer([&] {
        std::string data = big + "\nnext";
        (void)platform::write_all(fds[1], data);
        ::close(fds[1]);
    });
    std::vector<std::string> lines;
    desktop::read_lines(fds[0], [&](std::string_view l) { lines.emplace_back(l); });
    writer.join();
    ::close(fds[0]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], big);
    EXPECT_EQ(lines[1], "next");
}

class ReaderFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep tests that run side by side out of each other's folders.
        dir = std::filesystem::temp_directory_path() /
              ("tovrin-readers-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run with the same process id may have left, as the reader appends to a log
        // it finds.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        log_path = (dir / "server.log").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A log that was never created reads as an empty string.
    std::string log_text() {
        std::ifstream in(log_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs the stdout reader over `output`; returns the ports that reached the receiver, and whether the
    // server's standard input was closed when the reader ended.
    // What the reader wrote to the server's standard input lands in `answers`.
    std::vector<std::uint16_t> run_stdout(const std::string& output, const std::string& path,
                                          bool* stdin_closed) {
        // out carries the server's standard output, in its standard input: the test writes out[1]
        // and reads in[0], the reader has the other two ends. All the output is written before the
        // reader starts and the answers are read after it ends, so each must fit into a pipe's
        // buffer.
        int out[2], in[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(in), 0);
        (void)platform::write_all(out[1], output);
        ::close(out[1]);
        auto [sender, receiver] = desktop::make_ready_channel();
        // Returns when the output ends. The Fd objects take over out[0] and in[1], so the test
        // doesn't close them. The vault is loaded from the store at this moment, so a test fills
        // the store before calling run_stdout.
        desktop::read_server_stdout(std::move(sender), path,
                                    desktop::load_broker_vault(store, "test.namespace"), "test.namespace",
                                    platform::Fd(out[0]), platform::Fd(in[1]));
        std::vector<std::uint16_t> ports;
        // Ports sent before the sender went away are still delivered, one per wait; after the last
        // comes SenderGone, not a timeout.
        for (;;) {
            auto w = desktop::wait_for_port(receiver, std::chrono::steady_clock::now() + 1s);
            if (w.outcome != desktop::PortWaitOutcome::Port) {
                EXPECT_EQ(w.outcome, desktop::PortWaitOutcome::SenderGone);
                break;
            }
            ports.push_back(w.port);
        }
        answers.clear();
        // read gives 0 when no write end is open any more, which shows that the reader has closed
        // the server's input.
        char c;
        ssize_t n;
        while ((n = ::read(in[0], &c, 1)) > 0) answers.push_back(c);
        *stdin_closed = n == 0;
        ::close(in[0]);
        return ports;
    }

    std::filesystem::path dir;
    std::string log_path;
    std::shared_ptr<desktop::MemoryCredentialStore> store =
        std::make_shared<desktop::MemoryCredentialStore>();
    std::string answers;
};

TEST_F(ReaderFixture, StdoutSendsEveryReadyPortAndLogsOnlyOrdinaryLines) {
    bool closed = false;
    auto ports = run_stdout(
        "hello\r\n@@tovrin:ready {\"port\":8080}\n@@tovrin:ready {\"port\":-1}\n@@tovrin:ready "
        "{\"port\":9090}\n"
        "@@tovrin:ready\n@@tovrin:secret {\"reload\":true}\n@@tovrin:secret\n\nabc\r\r\nlast",
        log_path, &closed);
    // The line with port -1 is dropped: it reaches neither the receiver nor the log.
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{8080, 9090}));
    // The two prefixes without their space are logged as plain text, the empty line is kept, "abc"
    // loses one of its two CRs, and "last" gains the LF it lacked.
    EXPECT_EQ(log_text(), "hello\n@@tovrin:ready\n@@tovrin:secret\n\nabc\r\nlast\n");
    // One line, the answer to the reload. An empty store that could be listed still counts as
    // complete.
    EXPECT_EQ(answers, "{\"complete\":true,\"legacy\":{},\"secrets\":{},\"v\":2}\n");
    EXPECT_TRUE(closed);
}

TEST_F(ReaderFixture, BrokerLinesReachTheVaultItsStoreAndTheLogWithoutAnyValue) {
    // The store's key is the namespace, a slash and the secret's name, and the value is held as
    // UTF-16LE: two bytes for each of these characters.
    store->put_blob("test.namespace/ai:old", "ai:old", *platform::utf8_to_utf16le("sk-old-value"));
    store->put_blob("test.namespace/ai:odd", "ai:odd", "abc");  // odd length: no text
    bool closed = false;
    // The order matters: the reload stands after the first set and before the delete, so its
    // snapshot shows both the new secret and the old one.
    auto ports = run_stdout(
        "before\n"
        "@@tovrin:secret {\"set\":{\"ns\":\"ai\",\"id\":\"anthropic\",\"value\":\"sk-new-value\"}}\n"
        "@@tovrin:secret {\"reload\":true}\n"
        "@@tovrin:secret {\"set\":{\"ns\":\"ai\",\"id\":\"bad id\",\"value\":\"sk-refused-value\"}}\n"
        "@@tovrin:secret {\"delete\":{\"ns\":\"ai\",\"id\":\"old\"}}\n"
        "@@tovrin:ready {\"port\":5000}\n"
        "after",
        log_path, &closed);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{5000}));
    // The load messages of start-up come first, those of the reload where it happened.
    EXPECT_EQ(log_text(),
              "[secrets] ai:odd isn't text; left as it is\n"
              "before\n"
              "[secrets] ai:odd isn't text; left as it is\n"
              "[secrets] couldn't keep ai:bad id in Credential Manager: not a secret's name: ai:bad id\n"
              "after\n");
    // The store and the delete answer nothing; the reload sees the store.
    EXPECT_EQ(
        answers,
        "{\"complete\":true,\"legacy\":{},\"secrets\":{\"ai:anthropic\":\"sk-new-value\","
        "\"ai:old\":\"sk-old-value\"},\"v\":2}\n"
        "{\"failed\":{\"error\":\"not a secret's name: ai:bad id\",\"id\":\"bad id\",\"ns\":\"ai\"}}\n");
    // The set and the delete get no answer, so their effect is checked in the store itself.
    EXPECT_EQ(store->blob("test.namespace/ai:anthropic"), platform::utf8_to_utf16le("sk-new-value"));
    EXPECT_EQ(store->user("test.namespace/ai:anthropic"), "ai:anthropic");
    EXPECT_FALSE(store->blob("test.namespace/ai:old"));
    // The old, new and refused values all end in "-value", so one search covers them.
    EXPECT_EQ(log_text().find("-value"), std::string::npos);
    EXPECT_TRUE(closed);
}

TEST_F(ReaderFixture, AServerThatNoLongerReadsItsInputEndsNothing) {
    int out[2], in[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(in), 0);
    ::close(in[0]);  // the server has stopped reading: every answer fails

    auto vault = desktop::load_broker_vault(store, "test.namespace");
    // With no read end left the write fails at once, and the failure is reported to the caller.
    EXPECT_FALSE(desktop::write_vault_snapshot(*vault, in[1]));

    (void)platform::write_all(out[1],
                              "@@tovrin:secret {\"reload\":true}\n"
                              "@@tovrin:secret {\"set\":{\"ns\":\"ai\",\"id\":\"x\"}}\n"
                              "@@tovrin:ready {\"port\":7000}\nstill read\n");
    ::close(out[1]);
    auto [sender, receiver] = desktop::make_ready_channel();
    // Both secret lines call for an answer that can't be delivered. The port and the plain line
    // after them show that the reader goes on to the end of the output.
    desktop::read_server_stdout(std::move(sender), log_path, std::move(vault), "test.namespace",
                                platform::Fd(out[0]), platform::Fd(in[1]));
    auto w = desktop::wait_for_port(receiver, std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(w.outcome, desktop::PortWaitOutcome::Port);
    EXPECT_EQ(w.port, 7000);
    EXPECT_EQ(log_text(), "[secrets] couldn't keep ai:x in Credential Manager: no value\nstill read\n");
}

TEST(BrokerVault, FirstSnapshotIsOneLineAndAMissingStoreKeepsNothing) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    auto store = std::make_shared<desktop::MemoryCredentialStore>();
    // Quotes and a line break in the value: the JSON must escape them, or the snapshot would no
    // longer be a single line.
    ASSERT_TRUE(platform::Credential::open(*store, "ns/session:workos", "session:workos")
                    ->set_password("a \"quoted\"\n session"));
    auto vault = desktop::load_broker_vault(store, "ns");
    ASSERT_TRUE(desktop::write_vault_snapshot(*vault, in[1]));
    ::close(in[1]);
    std::string line(256, '\0');
    // One read is enough for this short line. A failed read gives -1, which max turns into an
    // empty string instead of a huge size.
    line.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(in[0], line.data(), line.size()))));
    ::close(in[0]);
    EXPECT_EQ(line,
              "{\"complete\":true,\"legacy\":{},\"secrets\":{\"session:workos\":\"a \\\"quoted\\\"\\n "
              "session\"},\"v\":2}\n");

    // No store at all gives complete:false, which tells "nothing could be listed" from a store
    // that is empty. The snapshot line itself has no LF; write_vault_snapshot adds it.
    auto none = desktop::load_broker_vault(nullptr, "ns");
    EXPECT_EQ(desktop::vault_snapshot_line(*none),
              "{\"complete\":false,\"legacy\":{},\"secrets\":{},\"v\":2}");
    EXPECT_EQ(desktop::vault_load_messages(*none),
              std::vector<std::string>{"[secrets] couldn't list Credential Manager: Couldn't access platform "
                                       "secure storage: no credential store"});
}

TEST_F(ReaderFixture, InvalidUtf8OnStdoutEndsTheReader) {
    bool closed = false;
    // Neither the line with the invalid bytes nor anything after it is handled, so port 8080
    // doesn't arrive, while the line before stays in the log.
    auto ports =
        run_stdout("before\nbad \xff\xfe line\n@@tovrin:ready {\"port\":8080}\nafter\n", log_path, &closed);
    EXPECT_TRUE(ports.empty());
    EXPECT_EQ(log_text(), "before\n");
    EXPECT_TRUE(closed);
}

TEST_F(ReaderFixture, WithoutALogFolderThePortStillArrivesAndTheBrokerStillAnswers) {
    bool closed = false;
    // The folder of the log path doesn't exist and the reader must not create it. The set has no
    // id, so its name is just "ai:", which is refused with an answer.
    auto ports =
        run_stdout("line\n@@tovrin:ready {\"port\":4242}\n@@tovrin:secret {\"set\":{\"ns\":\"ai\"}}\n",
                   (dir / "missing" / "server.log").string(), &closed);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{4242}));
    EXPECT_EQ(answers, "{\"failed\":{\"error\":\"not a secret's name: ai:\",\"id\":\"\",\"ns\":\"ai\"}}\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(ReaderFixture, StderrLogsEveryLineIncludingReadyLookalikes) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    (void)platform::write_all(err[1], "warn\r\n@@tovrin:ready {\"port\":1}\n\nx\xc3\x28y\nnot reached\n");
    ::close(err[1]);
    desktop::read_server_stderr(log_path, platform::Fd(err[0]));
    // Nothing is classified here, so the ready line is plain text. Reading stops at the invalid
    // UTF-8: 0xc3 begins a two-byte character, and 0x28 can't be its second byte.
    EXPECT_EQ(log_text(), "warn\n@@tovrin:ready {\"port\":1}\n\n");
}

TEST_F(ReaderFixture, LogIsAppendedNeverTruncated) {
    { std::ofstream(log_path) << "earlier run\n"; }
    // The block above has closed its stream, so the earlier line is in the file before the reader
    // opens it.
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    (void)platform::write_all(err[1], "this run\n");
    ::close(err[1]);
    desktop::read_server_stderr(log_path, platform::Fd(err[0]));
    EXPECT_EQ(log_text(), "earlier run\nthis run\n");
}

TEST(ReadyWait, TimesOutOrEndsAtOnceWhenTheSenderIsGone) {
    {
        // The sender stays alive to the end of this block, so the wait can end just by its
        // deadline.
        auto [sender, receiver] = desktop::make_ready_channel();
        auto w = desktop::wait_for_port(receiver, std::chrono::steady_clock::now() + 50ms);
        EXPECT_EQ(w.outcome, desktop::PortWaitOutcome::TimedOut);
        auto msg = desktop::server_start_error(w, "/var/log/tovrin");
        ASSERT_FALSE(msg);
        EXPECT_EQ(msg.error().message, "the notes server didn't start; see /var/log/tovrin/server.log");
    }
    {
        auto [sender, receiver] = desktop::make_ready_channel();
        // The thread owns the sender and drops it when it ends after 20 ms, by which time the wait
        // is normally under way.
        std::thread t([s = std::move(sender)]() mutable { std::this_thread::sleep_for(20ms); });
        auto start = std::chrono::steady_clock::now();
        auto w = desktop::wait_for_port(receiver, start + 60s);
        t.join();
        EXPECT_EQ(w.outcome, desktop::PortWaitOutcome::SenderGone);
        // Far below the 60 s deadline, so the wait was ended by the lost sender, with room left
        // for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    {
        // A reader that ended before the wait began: its end is not a notification that can be missed.
        auto [sender, receiver] = desktop::make_ready_channel();
        { auto gone = std::move(sender); }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(desktop::wait_for_port(receiver, start + 60s).outcome,
                  desktop::PortWaitOutcome::SenderGone);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    {
        auto [sender, receiver] = desktop::make_ready_channel();
        // The port is queued before the wait, whose deadline is already due. It must still be
        // delivered, and server_start_error passes it through as a value.
        EXPECT_TRUE(sender.send(1234));
        EXPECT_EQ(desktop::server_start_error(
                      desktop::wait_for_port(receiver, std::chrono::steady_clock::now()), "/l"),
                  std::uint16_t{1234});
    }
}

}  // namespace
