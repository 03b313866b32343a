// libFuzzer target for the runner's frame reader: arbitrary bytes on standard input go through the stdin
// reader as the runner runs it (frames, cancel, replies to waiting host calls, the queue), and every value it
// queues must survive the frame writer and reader unchanged. No input may crash, hang or leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

#include "ipc/ipc.h"
#include "main/debug_text.h"

using namespace runner;

namespace {

int memory_file(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0) __builtin_trap();
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) __builtin_trap();
        done += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

int null_fd() {
    static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int in = memory_file(data, size);
    auto pending = std::make_shared<PendingReplies>();
    std::vector<ReplyReceiver> waiting;
    for (std::uint64_t id : {1, 2, 3}) {
        auto [sender, receiver] = make_reply_slot();
        pending->entries.emplace(id, std::move(sender));
        waiting.push_back(std::move(receiver));
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = make_message_queue();
    read_parent_messages(in, pending, cancel, std::move(sender), null_fd());
    ::close(in);

    // Every waiting call has its answer or has learnt that none will come.
    for (auto& w : waiting) {
        if (auto reply = w.wait(); reply && !reply->is_object()) __builtin_trap();
    }
    if (!pending->closed || !pending->entries.empty()) __builtin_trap();

    while (auto message = receiver.recv()) {
        const std::string* type = platform::json::string_member(*message, "type");
        if (type && (*type == "cancel" || *type == "reply")) __builtin_trap();  // handled by the reader
        if (type && debug_quoted(*type).empty()) __builtin_trap();
        std::string bytes = encode_frame(*message);
        int echo = memory_file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        auto back = read_frame(echo);
        ::close(echo);
        if (!back || !back->has_value() || **back != *message) __builtin_trap();
    }
    return 0;
}
