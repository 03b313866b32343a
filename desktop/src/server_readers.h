// The two threads that read the notes server's standard output and standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker_dispatch.h"
#include "platform/child_process.h"
#include "ready_channel.h"

namespace desktop {

inline constexpr std::string_view kReadyPrefix = "@@tovrin:ready ";
inline constexpr std::string_view kBrokerPrefix = "@@tovrin:secret ";

// Splits a byte stream into lines: the bytes up to and including each LF; `finish` gives the rest as a last
// line.
class LineSplitter {
  public:
    void feed(std::string_view bytes, std::vector<std::string>& lines);
    std::optional<std::string> finish();

  private:
    std::string pending_;
};

// Removes a trailing LF and then one CR directly before it.
std::string_view trim_line_end(std::string_view raw_line);

// Reads `fd` through an 8 KiB buffer and hands each line (UTF-8 checked, line end trimmed) to `on_line`.
// Returns at the end of the stream, on a read error or on a line that is not valid UTF-8.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line);

enum class StdoutLineKind { Ready, Broker, Log };
StdoutLineKind classify_stdout_line(std::string_view line);

// The port of a ready line's JSON (the text after the prefix): a non-negative integer `port`, taken modulo
// 65,536.
std::optional<std::uint16_t> parse_ready_payload(std::string_view json_text);

void read_server_stdout(ReadySender ready, std::string log_path, BrokerVaultBox vault,
                        std::string credential_namespace, platform::Fd server_stdout,
                        platform::Fd server_stdin);
void read_server_stderr(std::string log_path, platform::Fd server_stderr);

// Start the reader threads, detached; a thread that cannot be started ends the program.
void spawn_stdout_reader(ReadySender ready, std::string log_path, BrokerVaultBox vault,
                         std::string credential_namespace, platform::Fd server_stdout,
                         platform::Fd server_stdin);
void spawn_stderr_reader(std::string log_path, platform::Fd server_stderr);

}  // namespace desktop
