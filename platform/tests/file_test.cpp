/*
 * Tests the file wrapper and its whole-file lock on real files in a temporary folder. Each test
 * declares its TempDir first, so it is destroyed last, after the File objects opened in it have
 * closed; Windows may refuse to delete open files. read_text and write_text open the file afresh
 * each time, which shows the disk independently of the handles under test. The check for private
 * files has one form for Windows access lists and one for POSIX mode bits.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "platform/file_lock.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include "../windows/private_security.h"
#else
#include <sys/stat.h>
#endif

namespace platform {
namespace {
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() /
               ("platform-file-test-" + std::to_string(rd()) + "-" + std::to_string(current_process_id()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read_text(const fs::path& p) {
    auto f = File::open(p, FileMode::read);
    // EXPECT records the failure and goes on, so the caller then sees an empty text.
    EXPECT_TRUE(f) << f.error().message;
    return f ? f->read_all().value_or("") : "";
}

void write_text(const fs::path& p, std::string_view text) {
    auto f = File::open(p, FileMode::write);
    // ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_TRUE(f->write_all(text));
}

#ifdef _WIN32
// Whether the descriptor's access list allows the current user alone, and takes nothing from the folder.
bool only_current_user_in(PSECURITY_DESCRIPTOR sd) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A missing or null access list would let everyone in, so both count as failure.
    // SE_DACL_PROTECTED says that nothing is inherited from the folder, and exactly one entry is
    // allowed.
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl ||
        !GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED) ||
        dacl->AceCount != 1) {
        return false;
    }
    void* ace = nullptr;
    HANDLE token = nullptr;
    if (!GetAce(dacl, 0, &ace) || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    // TokenUser writes a TOKEN_USER followed by the SID it points to, so the buffer is larger than
    // the struct and aligned for it.
    alignas(TOKEN_USER) unsigned char user[256];
    DWORD size = 0;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    bool ok = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && allowed->Mask == FILE_ALL_ACCESS &&
              GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
              EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &allowed->SidStart);
    CloseHandle(token);
    return ok;
}

// Wine keeps no security descriptors of files here (it maps them to mode bits), so a file's own access list
// can only be read back on Windows itself; what the file is created with is checked everywhere.
bool system_keeps_file_security() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

bool only_current_user_may_open(const fs::path& p) {
    // Two checks: the attributes private files are created with, then, where the system keeps
    // them, the list read back from the file.
    windows::PrivateSecurity created;
    auto attributes = created.attributes();
    if (!attributes || !only_current_user_in((*attributes)->lpSecurityDescriptor)) return false;
    if (!system_keeps_file_security()) return true;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    bool ok = only_current_user_in(sd);
    // GetNamedSecurityInfoW allocates the descriptor and the access list lies inside it, so it is
    // freed only after the check.
    LocalFree(sd);
    return ok;
}
#else
bool only_current_user_may_open(const fs::path& p) {
    struct stat st {};
    // 0600 & 077 is 0 and passes; 0644 & 077 is 044 and fails.
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}
#endif

TEST(File, OpenErrorsAreToldApart) {
    TempDir dir;
    auto missing = File::open(dir.path / "missing", FileMode::read);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FileErrorKind::not_found);
    EXPECT_FALSE(missing.error().message.empty());
    // Write mode creates a file but not its folder, so this too is not_found.
    auto no_folder = File::open(dir.path / "no-folder" / "f", FileMode::write);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind, FileErrorKind::not_found);

    write_text(dir.path / "a", "a");
    write_text(dir.path / "b", "b");
    auto taken = hard_link(dir.path / "a", dir.path / "b");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, FileErrorKind::already_exists);
    EXPECT_EQ(read_text(dir.path / "b"), "b");
    ASSERT_TRUE(hard_link(dir.path / "a", dir.path / "c"));
    EXPECT_EQ(read_text(dir.path / "c"), "a");
}

TEST(File, BytesPassUnchanged) {
    // Line ends, Ctrl-Z and zero bytes, as a text-mode file would not keep them, in a file larger than one read.
    TempDir dir;
    // The length 8 is given because the literal holds a zero byte, at which a plain conversion
    // would stop.
    std::string bytes = std::string("a\nb\r\n\x1a\0z", 8) + std::string(200'000, '\n');
    write_text(dir.path / "f", bytes);
    EXPECT_EQ(read_text(dir.path / "f"), bytes);
    // The size on disk is checked apart, as a translation on writing that reading undoes would
    // escape the comparison above.
    EXPECT_EQ(fs::file_size(dir.path / "f"), bytes.size());
    auto f = File::open(dir.path / "f", FileMode::read);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->read_all_bytes().value(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST(File, SharedReadsGiveTheBytesAndCopyFilesOthersMayWrite) {
    TempDir dir;
    std::string content(100'000, '\0');
    // The pattern repeats every 251 bytes, a prime, so blocks misplaced by a power of two show up.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    struct Case {
        const char* name;
        std::string text;
        bool others_may_write;
    };
    for (const Case& c :
         {Case{"private", content, false}, Case{"shared", content, true}, Case{"empty", "", false}}) {
        fs::path p = dir.path / c.name;
        write_text(p, c.text);
        fs::permissions(p,
                        c.others_may_write ? fs::perms::all : fs::perms::owner_read | fs::perms::owner_write);
        auto f = File::open(p, FileMode::read);
        ASSERT_TRUE(f) << f.error().message;
        auto shared = f->read_all_shared();
        ASSERT_TRUE(shared) << shared.error().message;
        EXPECT_EQ(std::string(shared->bytes.begin(), shared->bytes.end()), c.text) << c.name;
#ifndef _WIN32
        if (c.others_may_write) {
            // Another user's write into the file, after the bytes were read (and perhaps checked), must not
            // show.
            std::fstream other(p, std::ios::in | std::ios::out | std::ios::binary);
            other.seekp(10);
            other.write("tampered", 8);
            other.close();
            // Proves that the write reached the file, without which the next check would mean
            // nothing.
            EXPECT_EQ(read_text(p).substr(10, 8), "tampered");
            EXPECT_EQ(std::string(shared->bytes.begin(), shared->bytes.end()), c.text) << c.name;
        }
#endif
    }
}

TEST(File, AppendsLandAtTheEndWhoeverWroteLast) {
    TempDir dir;
    fs::path p = dir.path / "log";
    auto a = File::open(p, FileMode::read_append);
    auto b = File::open(p, FileMode::read_append);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->write_all(std::string_view("one\n")));
    ASSERT_TRUE(b->write_all(std::string_view("two\n")));
    // Handle a stopped at offset 4 and b went on to 8; an append at a's own position would
    // overwrite b's line.
    ASSERT_TRUE(a->write_all(std::string_view("three\n")));
    // Reading by position from the start does not move where the next append goes.
    EXPECT_EQ(a->read_all().value(), "one\ntwo\nthree\n");
    ASSERT_TRUE(b->write_all(std::string_view("four\n")));
    EXPECT_EQ(read_text(p), "one\ntwo\nthree\nfour\n");
}

TEST(File, PrivateFileIsTheCurrentUsersAlone) {
    TempDir dir;
    fs::path p = dir.path / "secret";
    {
        // The inner scope closes the file before its access and content are checked.
        auto f = File::open(p, FileMode::write_private);
        ASSERT_TRUE(f) << f.error().message;
        ASSERT_TRUE(f->write_all(std::string_view("s3cret")));
        ASSERT_TRUE(f->flush_to_disk());
    }
    EXPECT_TRUE(only_current_user_may_open(p));
    EXPECT_EQ(read_text(p), "s3cret");
#ifndef _WIN32
    // Shows that the check can fail: with a usual umask such as 022, others may read a plainly
    // written file.
    write_text(dir.path / "plain", "x");
    EXPECT_FALSE(only_current_user_may_open(dir.path / "plain"));
#endif
}

TEST(FileLock, TwoOpensInOneProcessExcludeEachOtherButNotReaders) {
    TempDir dir;
    fs::path p = dir.path / "f";
    auto a = File::open(p, FileMode::read_append);
    auto b = File::open(p, FileMode::read_append);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->write_all(std::string_view("line\n")));
    ASSERT_TRUE(lock_whole_file(*a));
    std::atomic<bool> second_locked{false};
    // Blocks until a lets go: the lock belongs to each open, so one process can exclude itself.
    std::thread t([&] {
        EXPECT_TRUE(lock_whole_file(*b));
        second_locked = true;
        EXPECT_TRUE(unlock_whole_file(*b));
    });
    // While it is held, the holder appends and anyone reads: Windows' locks would refuse a reader of a locked
    // range, so the lock must not cover the data.
    ASSERT_TRUE(a->write_all(std::string_view("more\n")));
    EXPECT_EQ(read_text(p), "line\nmore\n");
    EXPECT_EQ(b->read_all().value(), "line\nmore\n");
    // Gives the thread time to take a lock it should not get; without the wait the flag could be
    // false only because the thread had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_locked.load());
    // Must come before join, as the thread waits for this lock.
    EXPECT_TRUE(unlock_whole_file(*a));
    t.join();
    EXPECT_TRUE(second_locked.load());
}

}  // namespace
}  // namespace platform
