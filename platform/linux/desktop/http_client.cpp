// Linux backend of HTTPS requests: libcurl.
#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <mutex>

#include "platform/http.h"

namespace platform {

namespace {

// The state of one http_get call: it lives on that call's stack and reaches the libcurl callbacks
// as their void pointer, so it must outlast curl_easy_perform. The handlers are borrowed by
// pointer.
struct Transfer {
    const HttpHeadHandler* on_head = nullptr;
    const HttpChunkHandler* on_chunk = nullptr;
    std::stop_token stop;
    CURL* curl = nullptr;
    HttpHead head;
    bool head_sent = false;
    bool ended_by_caller = false;
    std::optional<std::uint64_t> length;
};

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// libcurl calls this once per header line, with the lines of redirects and interim answers too.
// Returning anything but size * n would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->length.reset();  // a new response (after a redirect or an interim answer)
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") {
            // The line still ends in CR LF: " 42\r\n" is trimmed to "42", as the check below
            // accepts digits alone. "42x", an empty value or one beyond 64 bits leaves no length.
            std::string value = trim(line.substr(colon + 1));
            std::uint64_t v = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) t->length = v;
            else t->length.reset();
        }
    }
    return size * n;
}

// Calls the head handler at most once, on the first body chunk or, without a body, after the
// transfer. By then the length and the status belong to the final response, not to a followed
// redirect.
bool send_head(Transfer& t) {
    if (t.head_sent) return true;
    t.head_sent = true;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
    t.head.content_length = t.length;
    if (*t.on_head && !(*t.on_head)(t.head)) {
        t.ended_by_caller = true;
        return false;
    }
    return true;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (!send_head(*t)) return CURL_WRITEFUNC_ERROR;
    std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(data), size * n);
    if (*t->on_chunk && !(*t->on_chunk)(chunk)) {
        // Marks the abort as the caller's wish, so that http_get returns the head instead of
        // libcurl's write error.
        t->ended_by_caller = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
}

// A non-zero return aborts the transfer. ended_by_caller stays false here, so a requested stop
// comes back from http_get as an error.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(p)->stop.stop_requested() ? 1 : 0;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpHead> http_get(const HttpRequest& request, const HttpHeadHandler& on_head,
                          const HttpChunkHandler& on_chunk, std::stop_token stop) {
    global_init();
    CURL* curl = curl_easy_init();
    if (!curl) return fail("the HTTP client could not be set up");
    Transfer t;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    t.stop = stop;
    t.curl = curl;
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
    // No total time limit is set: a long download may go on while it moves at least 1 byte per
    // second, and fails after low_speed_seconds below that.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "tovrin-desktop");
    if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // libcurl calls on_progress only with NOPROGRESS at 0; without this line a stop request would
    // go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) send_head(t);  // an empty body still has a head
    // An HTTP error status such as 404 is still a result, since libcurl isn't told to fail on it;
    // callers have to look at the status.
    Result<HttpHead> result = t.head;
    if (rc != CURLE_OK && !t.ended_by_caller) {
        std::string msg = error[0] ? error : curl_easy_strerror(rc);
        result = fail(msg);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

}  // namespace platform
