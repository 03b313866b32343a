// server.log: the notes server's output lines and the shell's own "[secrets] ..." lines, appended, one per
// line.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

class ServerLog {
  public:
    // Opens `path` for appending, creating it when missing; without it every entry is dropped.
    explicit ServerLog(const std::string& path);
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;
    ~ServerLog();
    bool is_open() const { return fd_ >= 0; }
    // Appends the text and "\n"; a failed write is ignored.
    void append(std::string_view text);

  private:
    int fd_ = -1;
};

}  // namespace desktop
