/*
 * Tests the signed log of plugin loads, in which each line carries a sequence number, a signature
 * and the hash of the line before. load_log_key reads the signing key, or makes one when the file
 * is missing, and returns it with the log's path. append_load_log works out the next number and
 * hash from what is already on disk and adds one line. verify_log then checks the result from the
 * file's text and the public key alone. The tests also cover odd existing content and several
 * writers at once.
 */
#include "main/load_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include "platform/crypto.h"
#include "test_support.h"

namespace runner {
namespace {
namespace fs = std::filesystem;
namespace crypto = platform::crypto;
using Json = platform::json::Value;

// Stand for SHA-256 digests in hex, 64 characters each. They are passed bare, and the log puts
// "sha256:" in front.
const std::string kRuntime(64, 'a');
const std::string kPlugin(64, 'b');

// Binary mode keeps every byte as it is on disk. Translated line ends would upset the comparisons
// of length, content and hash below.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces what the file held. The stream closes on return, so the text is on disk before the code
// under test opens the file.
void write_text(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// An entry writes an absent value as null, while the signed text is built from optionals; this
// turns the one back into the other.
std::optional<std::string> text_or_none(const Json& v) {
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// Checks every entry of a log file as an outside verifier would: the signature over the rebuilt signed text,
// the key, the sequence and the chain to the line before.
void verify_log(const std::string& text, const std::string& public_key_hex) {
    auto lines = load_log_lines(text);
    std::optional<std::string> prev_line;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto entry = platform::json::parse(lines[i]);
        // A failed ASSERT leaves only this helper, not the test that called it, which is why the
        // function must return void.
        ASSERT_TRUE(entry) << lines[i];
        const Json& e = *entry;
        EXPECT_EQ(e["v"], 1);
        EXPECT_EQ(e["seq"], i + 1);
        EXPECT_EQ(e["key"], public_key_hex);
        std::optional<std::string> prev = text_or_none(e["prev"]);
        if (prev_line) {
            // The hash covers the earlier line as it stands, without its line end, so changing a
            // single byte of a line breaks the link held by the next one.
            EXPECT_EQ(prev, "sha256:" + crypto::sha256_hex(*prev_line)) << "line " << i + 1;
        } else {
            EXPECT_FALSE(prev);
        }
        // The signature isn't over the JSON line but over a text rebuilt from its fields, so their
        // order and form here must match what was signed when the entry was written.
        std::string signed_text = load_log_signed_text(
            e["seq"].get<std::uint64_t>(), e["at"].get<std::uint64_t>(), e["runtime"].get<std::string>(),
            e["plugin"].get<std::string>(), e["id"].get<std::string>(), text_or_none(e["sigstore"]), prev);
        auto sig = crypto::base64_decode(e["sig"].get<std::string>());
        auto key = crypto::from_hex(e["key"].get<std::string>());
        ASSERT_TRUE(sig && key);
        // A signature of 64 bytes fills 22 base64 groups of four characters, the last one padded:
        // 88 in all.
        EXPECT_EQ(e["sig"].get<std::string>().size(), 88u);
        EXPECT_TRUE(crypto::verify_detached(*key, crypto::bytes_of(signed_text), *sig)) << "line " << i + 1;
        // The line on disk is exactly the compact form of the entry.
        EXPECT_EQ(platform::json::write(e), lines[i]);
        prev_line = std::string(lines[i]);
    }
}

TEST(LoadLogKey, CreatedWhenMissingAndReadBack) {
    test::TempDir dir;
    fs::path key = dir.path / "keys" / "nested" / "load.key";
    auto first = load_log_key(dir.path / "log", key);
    ASSERT_TRUE(first) << first.error().message;
    std::string text = read_text(key);
    // The file holds just the 32-byte seed as 64 hex digits, with no line end after them.
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text, crypto::to_hex(first->key.seed));
#ifndef _WIN32  // (the Windows access list of a private file is checked by the platform's own tests)
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::group_read, fs::perms::none);  // a secret
#endif
    auto second = load_log_key(dir.path / "log", key);
    ASSERT_TRUE(second);
    // The same public key the second time shows that the file was read back and not replaced. A
    // new key would no longer match the entries already signed.
    EXPECT_EQ(second->key.public_key, first->key.public_key);
}

// White space around the digits is dropped and both letter cases are accepted. The hex is checked
// before the length: 63 digits fail as an odd number, while 62 and 66 decode to 31 and 33 bytes
// and fail on size. Positions count from 0 after trimming, so in " ab  cd" the first inner space
// is at position 2.
TEST(LoadLogKey, FileContents) {
    struct Case {
        std::string contents;
        std::string error;  // empty: accepted
    } cases[] = {
        {std::string(64, 'A') + "\n", ""},
        {" \t" + std::string(64, '0') + "\r\n ", ""},
        {std::string(63, 'a'), "the load-log key isn't hex: Odd number of digits"},
        {std::string(62, 'a'), "the load-log key isn't 32 bytes"},
        {std::string(66, 'a'), "the load-log key isn't 32 bytes"},
        {"", "the load-log key isn't 32 bytes"},
        {"abcx" + std::string(60, 'a'), "the load-log key isn't hex: Invalid character 'x' at position 3"},
        {" ab  cd\n", "the load-log key isn't hex: Invalid character ' ' at position 2"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        write_text(dir.path / "k", c.contents);
        auto log = load_log_key(dir.path / "log", dir.path / "k");
        if (c.error.empty()) {
            EXPECT_TRUE(log) << c.contents << ": " << log.error().message;
        } else {
            ASSERT_FALSE(log) << c.contents;
            EXPECT_EQ(log.error().message, c.error);
        }
    }
}

TEST(LoadLogKey, UnwritableFolder) {
    // No folder can be made under /proc, not even by root.
    auto log = load_log_key("log", "/proc/no-such-runner-folder/k");
    ASSERT_FALSE(log);
    // Only the start of the message is compared, since the rest depends on the system's own error
    // text.
    EXPECT_EQ(log.error().message.rfind("couldn't save the load-log key: ", 0), 0u);
}

TEST(LoadLog, EntriesChainAndVerify) {
    test::TempDir dir;
    // The folder "sub" doesn't exist yet, so it has to be made by the time the first entry is
    // written.
    auto log = load_log_key(dir.path / "sub" / "load.log", dir.path / "k");
    ASSERT_TRUE(log);
    auto e1 = append_load_log(*log, kRuntime, kPlugin, "", std::nullopt);
    ASSERT_TRUE(e1) << e1.error().message;
    EXPECT_EQ((*e1)["seq"], 1);
    EXPECT_TRUE((*e1)["prev"].is_null());
    EXPECT_TRUE((*e1)["sigstore"].is_null());
    EXPECT_EQ((*e1)["id"], "");
    EXPECT_EQ((*e1)["runtime"], "sha256:" + kRuntime);
    auto e2 = append_load_log(*log, kRuntime, kPlugin, "plug.in", std::string("bundle"));
    ASSERT_TRUE(e2);
    EXPECT_EQ((*e2)["seq"], 2);
    EXPECT_EQ((*e2)["sigstore"], "bundle");
    std::string text = read_text(log->path);
    EXPECT_EQ(text.find(R"({"at":)"), 0u);  // keys sorted on disk
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    verify_log(text, crypto::to_hex(log->key.public_key));

    // Built by hand from known values, so the format is checked apart from verify_log, which calls
    // the same function on whatever the file holds.
    std::string signed1 = load_log_signed_text(1, (*e1)["at"], "sha256:" + kRuntime, "sha256:" + kPlugin, "",
                                               std::nullopt, std::nullopt);
    // An absent sigstore and an absent prev are each signed as a lone "-" on a line of their own,
    // so both keep their place in the text.
    EXPECT_EQ(signed1.substr(signed1.size() - 4), "\n-\n-");
    EXPECT_EQ(signed1.rfind("tovrin-load-log/v1\n1\n", 0), 0u);
}

// The next number is the count of lines that aren't blank, plus one: "first" followed by two blank
// lines gives 2. Earlier lines needn't be entries or even JSON. The hash is taken over the last
// such line without its line end or carriage return but with its spaces, so " two " is hashed with
// both.
TEST(LoadLog, BlankLinesAndCrlf) {
    struct Case {
        std::string existing;
        std::uint64_t seq;
        std::string prev_of;  // the line whose hash `prev` holds
    } cases[] = {
        {"", 1, ""},
        {"first\n  \n\n", 2, "first"},
        {"first\r\nsecond\r\n", 3, "second"},
        {"one\n two \n   ", 3, " two "},
        {"no-line-end", 2, "no-line-end"},
        {"x\n\xc2\xa0\n", 2, "x"},  // a no-break space alone is a blank line
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        auto log = load_log_key(dir.path / "log", dir.path / "k");
        ASSERT_TRUE(log);
        write_text(log->path, c.existing);
        auto e = append_load_log(*log, kRuntime, kPlugin, "p", std::nullopt);
        ASSERT_TRUE(e) << e.error().message;
        EXPECT_EQ((*e)["seq"], c.seq) << c.existing;
        if (c.prev_of.empty()) {
            EXPECT_TRUE((*e)["prev"].is_null());
        } else {
            EXPECT_EQ((*e)["prev"], "sha256:" + crypto::sha256_hex(c.prev_of)) << c.existing;
        }
        // The file only grows.
        EXPECT_EQ(read_text(log->path).substr(0, c.existing.size()), c.existing);
    }
}

// The good first line doesn't help: the existing text is checked before anything is added, and one
// bad byte sequence stops the append with the file unchanged.
TEST(LoadLog, NotUtf8IsRefusedAndNothingWritten) {
    test::TempDir dir;
    auto log = load_log_key(dir.path / "log", dir.path / "k");
    ASSERT_TRUE(log);
    write_text(log->path, "ok\n\xff\xfe\n");
    auto e = append_load_log(*log, kRuntime, kPlugin, "p", std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "stream did not contain valid UTF-8");
    EXPECT_EQ(read_text(log->path), "ok\n\xff\xfe\n");
}

TEST(LoadLog, TwoWritersAppendConsecutively) {
    // Each writer opens the log afresh for every append, as runners in separate processes do; the lock belongs
    // to the open file, so writers in threads exclude each other exactly as processes do.
    test::TempDir dir;
    fs::path key = dir.path / "k";
    auto log = load_log_key(dir.path / "shared.log", key);
    ASSERT_TRUE(log);
    constexpr int kWriters = 2, kEach = 40;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // If the key can't be read, the failure is counted and `mine` keeps the loop from
            // running. The threads only count; the result is checked after they have been joined.
            auto mine = load_log_key(dir.path / "shared.log", key);
            if (!mine) ++failures;
            for (int i = 0; mine && i < kEach; ++i) {
                if (!append_load_log(*mine, kRuntime, kPlugin, "writer-" + std::to_string(w), std::nullopt)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::string text = read_text(log->path);
    EXPECT_EQ(load_log_lines(text).size(), static_cast<std::size_t>(kWriters * kEach));
    // The count of 2 x 40 = 80 lines shows that none was lost. This shows that the numbers have no
    // gap or repeat and that each line points to the one before it, which fails if two writers
    // ever read the same last line.
    verify_log(text, crypto::to_hex(log->key.public_key));
}

TEST(LoadLog, TrimAndHexHelpers) {
    // The first three bytes are U+3000, a wide space, so trimming goes by Unicode white space and
    // not just ASCII. The space between a and b stays.
    EXPECT_EQ(trim_white_space("\xe3\x80\x80 a b\t\n"), "a b");
    // A byte that isn't valid UTF-8 counts as text and is kept.
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(decode_hex("0aFf").value(), (crypto::Bytes{0x0a, 0xff}));
    EXPECT_EQ(decode_hex("0g").error(), "Invalid character 'g' at position 1");
    // The offending character is shown escaped, so the message stays on one line.
    EXPECT_EQ(decode_hex("a\n").error(), "Invalid character '\\n' at position 1");
}

}  // namespace
}  // namespace runner
