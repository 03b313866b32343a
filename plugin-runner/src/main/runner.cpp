/*
 * Takes the process from its command line to its exit status. Start-up either finishes a one-shot
 * mode or yields the engine, the linked component and the log, and a loop then answers the
 * parent's messages one at a time. A reader thread supplies the inbox, and a ticker thread raises
 * the engine's epoch while an init or a call is running. The loop and the ticker meet in a count
 * and a stop flag guarded by one mutex. At the end the plugin is dropped first, and the ticker is
 * stopped and joined last.
 */
#include "runner.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "debug_text.h"
#include "large_pages.h"
#include "platform/file.h"
#include "platform/timer.h"

namespace runner {
namespace json = platform::json;
using platform::Result;

namespace {

// A write may take only part of the text, so the loop goes on from where it ended. On a failure
// the rest is dropped without a report.
void write_text(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string debug_message_type(const std::string* type) {
    if (!type) return "None";
    return "Some(" + debug_quoted(*type) + ")";
}

// Gives true when the input ended and false after "exit"; `serve_parent` uses this to choose
// between joining the reader and detaching it.
bool serve_messages(RunnerState& state) {
    bool input_ended = false;
    bool kept_after_init = false;
    bool started = false;
    for (;;) {
        std::optional<Json> message = state.inbox.recv();
        if (!message) {
            input_ended = true;
            break;
        }
        const Json* id = json::member(*message, "id");
        state.answering_id = id ? *id : Json(nullptr);
        const std::string* type = json::string_member(*message, "type");

        std::expected<Json, Json> result;
        bool loaded_now = false;
        // The returned object keeps the ticker going for as long as it lives. Each branch holds it
        // in a local, so the ticker can rest while the loop waits for the next message.
        auto running = [&] { return state.ticker ? state.ticker->running() : TickerControl::Running(nullptr); };
        if (type && *type == "init") {
            auto ticking = running();
            if (state.engine) state.engine->hold_optimizing(true);
            // The old plugin is still loaded while the new one starts. When init fails it stays in
            // place and goes on answering calls.
            auto init = handle_init(*message, state.runtime_hash, state.load_log, *state.world_pre,
                                    state.parent, state.cancel);
            if (state.engine) state.engine->hold_optimizing(false);
            if (init) {
                state.loaded.reset();  // the old plugin is dropped before the new one takes its place
                state.loaded = std::move(init->loaded);
                result = std::move(init->ok);
                loaded_now = true;
            } else {
                result = std::unexpected(std::move(init.error()));
            }
        } else if (type && *type == "call") {
            std::string fn = string_arg(*message, "fn");
            if (!state.loaded) {
                result = std::unexpected(refused_error("no plugin loaded (send init first)"));
            } else {
                const Json* args = json::member(*message, "args");
                auto ticking = running();
                result = handle_call(*state.loaded, fn, args ? *args : Json(nullptr));
            }
        } else if (type && *type == "exit") {
            break;
        } else {
            result = std::unexpected(refused_error("unknown message " + debug_message_type(type)));
        }
        write_frame(state.parent, reply_message(state.answering_id, result));
        // This and the step below follow the reply, so the parent doesn't wait for them. A failed
        // init counts as the first one here, whereas machine code is kept early only after a
        // successful one.
        if (type && *type == "init" && !started) {
            started = true;
            end_large_heap_pages();
        }
        if (loaded_now && !kept_after_init && state.keep_machine_code) {
            kept_after_init = true;
            state.keep_machine_code();
        }
    }
    // Calls may have led to more machine code since the first init; the callback returns at once
    // when there is nothing new.
    if (state.keep_machine_code) state.keep_machine_code();
    state.loaded.reset();
    return input_ended;
}

TickerControl::Running TickerControl::running() {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    changed_.notify_all();
    return Running(this);
}

// Nobody is notified, since the ticker waits only for the count to rise or for a stop.
void TickerControl::leave() {
    std::lock_guard lock(mutex_);
    --running_;
}

void TickerControl::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

// Sleeps while nothing runs. A stop wins over a running call, so the ticker ends even when the
// count is above zero.
bool TickerControl::wait_for_call() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || running_ > 0; });
    return !stopped_;
}

// The sleep comes before the increment: a call of 35 ms sees ticks at about 10, 20 and 30 ms, and
// one more follows after it has ended. A stop is noticed after at most one such sleep.
void epoch_ticker(std::shared_ptr<ComponentEngine> engine, std::shared_ptr<TickerControl> control) {
    platform::PreciseSleeper sleeper;
    while (control->wait_for_call()) {
        sleeper.sleep_for(std::chrono::milliseconds(10));
        engine->increment_epoch();
    }
}

namespace {

// What start-up ends with: an exit status for the one-shot modes, or the state to serve with.
struct Started {
    std::optional<int> exit_now;
    std::optional<LoadLog> load_log;
    std::shared_ptr<ComponentEngine> engine;
    std::string runtime_hash;
    std::unique_ptr<PluginWorld> world_pre;
    std::shared_ptr<CompiledComponent> component;
    std::optional<ComponentCache> cache;
};

// The cache named by --cache, with its key; none when there is no --cache, or when its key cannot be had (then
// the runner says why and compiles afresh, since a cache file it cannot authenticate is never run).
std::optional<ComponentCache> component_cache(const RunnerArgs& args, int diagnostics_fd) {
    if (!args.cache) return std::nullopt;
    // The cache key's file name is built from the signing key's path, so without --key there is no
    // place to look for it.
    if (!args.key) {
        write_text(diagnostics_fd, "[runner] not using the compiled-component cache: it needs --key\n");
        return std::nullopt;
    }
    auto key = load_cache_key(*args.key);
    if (!key) {
        write_text(diagnostics_fd,
                   "[runner] not using the compiled-component cache: " + key.error().message + "\n");
        return std::nullopt;
    }
    return ComponentCache{*args.cache, std::move(*key)};
}

Result<Started> start_up(std::span<const std::string> argv, const EngineFactory& make_engine,
                         StdStreams streams) {
    RunnerArgs args = parse_args(argv, streams.err);
    // Answered before --runtime is required. If the key file doesn't exist yet it is made here, so
    // the key printed is the one later loads are signed with.
    if (args.public_key) {
        if (!args.key) return platform::fail("--public-key needs --key");
        // The log path is a placeholder here: it is never opened.
        auto log = load_log_key("", *args.key);
        if (!log) return std::unexpected(log.error());
        write_text(streams.out, platform::crypto::to_hex(log->key.public_key) + "\n");
        return Started{0, {}, {}, {}, {}, {}, {}};
    }
    if (!args.runtime) return platform::fail("--runtime <path to the JS-runtime component> is required");
    auto bytes = read_private(*args.runtime);
    if (!bytes) return std::unexpected(bytes.error());
    // Taken from the same bytes that are loaded below, not from a second read of the file.
    std::string hash = sha256_hex(bytes->bytes);
    auto engine = make_engine(engine_tier(std::getenv(kTierVariable)));
    if (!engine) return std::unexpected(engine.error());
    std::optional<ComponentCache> cache = component_cache(args, streams.err);
    auto component = load_runtime_component(**engine, *bytes, hash, cache);
    if (!component) return std::unexpected(component.error());
    std::vector<std::string> imports = (*component)->imports();
    // Comes before the check for refused imports, so a component that would be refused can still
    // be listed.
    if (args.imports) {
        write_text(streams.out, imports_listing(imports));
        return Started{0, {}, {}, {}, {}, {}, {}};
    }
    if (auto refused = first_refused_import(imports)) {
        return platform::fail("the runtime component imports " + *refused + ", which plugins may not have");
    }
    std::optional<LoadLog> load_log;
    // Without both options `load_log` stays empty, and init answers null for the log entry and the
    // public key.
    if (args.load_log && args.key) {
        auto log = load_log_key(*args.load_log, *args.key);
        if (!log) return std::unexpected(log.error());
        load_log = std::move(*log);
    }
    auto world = (*engine)->link(**component);
    if (!world) return std::unexpected(world.error());
    return Started{std::nullopt,     std::move(load_log), std::move(*engine),   std::move(hash),
                   std::move(*world), std::move(*component), std::move(cache)};
}

}  // namespace

int serve_parent(std::span<const std::string> args, const EngineFactory& make_engine, StdStreams streams) {
    auto started = start_up(args, make_engine, streams);
    if (!started) {
        write_text(streams.err, "[runner] " + started.error().long_form() + "\n");
        return 1;
    }
    if (started->exit_now) return *started->exit_now;

    auto ticker_control = std::make_shared<TickerControl>();
    std::thread ticker(epoch_ticker, started->engine, ticker_control);
    ParentChannel channel = start_parent_link(streams.in, streams.out, streams.err);
    std::thread reader = std::move(channel.reader);
    // The ticker already has its own copy of the engine pointer, so moving it out of `started` is
    // fine. The component and the cache stay behind for the callback below.
    RunnerState state{std::move(started->load_log),
                      std::move(started->engine),
                      std::move(started->runtime_hash),
                      std::move(started->world_pre),
                      std::move(channel.parent),
                      std::move(channel.cancel),
                      std::move(channel.inbox),
                      std::nullopt,
                      nullptr,
                      ticker_control,
                      nullptr};
    if (started->cache) {
        state.keep_machine_code = [engine = state.engine, component = started->component, hash = state.runtime_hash,
                                   cache = *started->cache, kept = std::size_t{0}]() mutable {
            // `kept` lasts from one call to the next. With 12 made, the first call stores and a
            // second returns at once; at 15 it stores again. It is updated before the store, so a
            // failed store is tried again only after the count changes.
            std::size_t made = component->machine_code_made();
            if (made == kept) return;
            kept = made;
            (void)store_runtime_component(*engine, *component, hash, cache);
        };
    }
    // The threads end before the process does, so that none is still on its way out while the process exits; a
    // reader still blocked on an open input (after "exit") is left to end with the process.
    if (serve_messages(state)) {
        reader.join();
    } else {
        reader.detach();
    }
    // Has to come before the join: an idle ticker is asleep in `wait_for_call` and would never
    // end.
    ticker_control->stop();
    ticker.join();
    return 0;
}

}  // namespace runner
