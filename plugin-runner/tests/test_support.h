// Small helpers shared by the runner's tests: frame bytes, pipes and temporary folders.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "ipc/ipc.h"

namespace runner::test {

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
    char name[] = "/tmp/runner-input-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    std::size_t done = 0;
    while (done < bytes.size())
        done += static_cast<std::size_t>(::write(fd, bytes.data() + done, bytes.size() - done));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

inline std::string read_all_fd(int fd) {
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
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

inline int scratch_fd() {
    char name[] = "/tmp/runner-out-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    return fd;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               ("runner-test-" + std::to_string(rd()) + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace runner::test
