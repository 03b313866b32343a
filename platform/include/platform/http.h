// HTTPS requests: GET with a body delivered in chunks, redirects followed, the system's proxy settings and
// certificate store (or a certificate authority file given as a setting).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

struct HttpRequest {
    std::string url;  // https only, redirects too
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ca_file;                 // empty: the system's certificate store
    long connect_timeout_seconds = 30;
    long low_speed_seconds = 60;         // the transfer fails when it stalls this long
};

struct HttpHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;  // the Content-Length header as a decimal number
};

// Called once the status and headers are in; returning false ends the transfer without an error.
using HttpHeadHandler = std::function<bool(const HttpHead&)>;
// Called for every received piece of the body; returning false ends the transfer without an error.
using HttpChunkHandler = std::function<bool(std::span<const std::uint8_t>)>;

// Runs one GET. The result is the response's head; a transport failure is an error with the client's text.
// A stop request aborts the transfer with an error.
Result<HttpHead> http_get(const HttpRequest& request, const HttpHeadHandler& on_head,
                          const HttpChunkHandler& on_chunk, std::stop_token stop = {});

// The standard reason phrase of an HTTP status ("Not Found"), or nothing for a status without one.
std::optional<std::string> http_reason_phrase(long status);

}  // namespace platform
