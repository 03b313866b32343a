// Small helpers shared by the runner's tests: frame bytes, pipes and temporary folders.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "ipc/ipc.h"
#include "platform/file.h"

namespace runner::test {

inline std::string unique_name(std::string_view prefix) {
    static std::random_device rd;
    return std::string(prefix) + std::to_string(rd()) + "-" + std::to_string(platform::current_process_id());
}

// A read and write descriptor on a fresh file that goes away with the test.
inline int scratch_fd() {
    std::filesystem::path p = std::filesystem::temp_directory_path() / unique_name("runner-scratch-");
#ifdef _WIN32
    // Binary, so that the C runtime passes every byte as it is; removed when closed.
    return ::_wopen(p.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ::unlink(p.c_str());
    return fd;
#endif
}

// A pipe: [0] reads what [1] writes.
inline int make_pipe(int fds[2]) {
#ifdef _WIN32
    return ::_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT);
#else
    return ::pipe(fds);
#endif
}

inline std::string frame_bytes(std::string_view body) {
    std::string out(4, '\0');
    std::uint32_t len = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(len >> 24);
    out[1] = static_cast<char>(len >> 16 & 0xFF);
    out[2] = static_cast<char>(len >> 8 & 0xFF);
    out[3] = static_cast<char>(len & 0xFF);
    return out + std::string(body);
}

// A descriptor reading exactly `bytes` then end of input (a temporary file, so any size works).
inline int input_of(const std::string& bytes) {
    int fd = scratch_fd();
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

inline std::string read_all_fd(int fd) {
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Splits frames written by the runner into their bodies.
inline std::vector<std::string> frame_bodies(std::string_view bytes) {
    std::vector<std::string> out;
    while (bytes.size() >= 4) {
        std::uint32_t len = std::uint32_t(static_cast<unsigned char>(bytes[0])) << 24 |
                            std::uint32_t(static_cast<unsigned char>(bytes[1])) << 16 |
                            std::uint32_t(static_cast<unsigned char>(bytes[2])) << 8 |
                            std::uint32_t(static_cast<unsigned char>(bytes[3]));
        out.emplace_back(bytes.substr(4, len));
        bytes.remove_prefix(4 + len);
    }
    return out;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() / unique_name("runner-test-");
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace runner::test
