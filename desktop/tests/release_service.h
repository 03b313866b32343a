// A test release service: a certificate authority and minisign key made for the test, and the HTTPS server of
// tests/desktop/release_server.mjs on 127.0.0.1 serving a folder of this test's files.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/child_process.h"
#include "platform/json.h"

namespace desktop_test {

// Reads the command's standard output to its end before pclose, so the command can't block on a
// full pipe. A non-zero exit throws. The text is a shell line, so paths put into it must hold no
// spaces or shell characters.
inline std::string run_and_read(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
// not as an error.
inline std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReleaseService {
  public:
    ReleaseService() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tovrin-release-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        const std::string tests = std::string(TOVRIN_REPO_DIR) + "/tests/desktop";
        // The folder starts empty, so the fixture is made before the server is started on it.
        run_and_read("sh " + tests + "/make-release-fixture.sh " + dir);
        auto child = platform::spawn_child({"/usr/bin/env", {"node", tests + "/release_server.mjs", dir}, dir, {}});
        if (!child) throw std::runtime_error(child.error().message);
        child_ = std::move(*child);
        std::string port;
        // The server's first output line is its port. Reading byte by byte up to the newline takes
        // nothing beyond it, and blocks until the line has come or the output has closed.
        char c;
        while (::read(child_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') port += c;
        base = "https://127.0.0.1:" + port;
        // -w0 keeps the encoding of the whole key file on one line.
        pubkey = run_and_read("base64 -w0 " + dir + "/minisign.pub");
    }
    ~ReleaseService() {
        // Must come before the wait, which would otherwise wait for a server that is itself
        // waiting for more input.
        child_.stdin_pipe.reset();  // the server ends with its input
        platform::wait_child(child_.pid);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void put(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the file is complete when
        // put() returns. An earlier file of that name is replaced.
        std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
    // The file must have been put first; the signature is what the script prints.
    std::string sign(const std::string& name) { return run_and_read(dir + "/sign.sh " + dir + "/" + name); }
    // The manifest latest.json for one release whose download is `path` on this service.
    void publish(const std::string& version, const std::string& notes, const std::string& path,
                 const std::string& signature, const std::string& manifest = "latest.json") {
        // path is appended to base, so it starts with a slash. The signature goes in unchecked, so
        // a test can publish one that doesn't match.
        nlohmann::json m{{"version", version},
                         {"notes", notes},
                         {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms", {{"linux-x86_64", {{"url", base + path}, {"signature", signature}}}}}};
        put(manifest, platform::json::write(m));
    }
    // The requests the server has seen, one line each ("GET /latest.json accept=...").
    std::string requests() {
        std::string out;
        char buf[4096];
        int fd = child_.stderr_pipe.get();
        // Without O_NONBLOCK the loop would wait for the next request once the pipe is drained;
        // with it, read returns -1 and the loop ends.
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) seen_.append(buf, static_cast<std::size_t>(n));
        // Bytes read from the pipe are gone from it, so seen_ gathers them and each call returns
        // all requests so far.
        out = seen_;
        return out;
    }

    std::string dir, base, pubkey;
    std::string ca_file() const { return dir + "/ca.pem"; }

  private:
    platform::Child child_;
    std::string seen_;
};

}  // namespace desktop_test
