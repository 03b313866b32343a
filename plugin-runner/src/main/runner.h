// The runner's spine: start-up in its fixed order, then the message loop over the parent's frames.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "command_line.h"
#include "load_log.h"
#include "plugin.h"

namespace runner {

// Whether guest code may run: the epoch ticker advances the epoch only while an init or a call holds a
// `Running`, and waits without waking while none does, so that an idle runner costs no CPU.
class TickerControl {
  public:
    class Running {
      public:
        explicit Running(TickerControl* control) : control_(control) {}
        Running(Running&& other) noexcept : control_(std::exchange(other.control_, nullptr)) {}
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        Running& operator=(Running&&) = delete;
        ~Running() {
            if (control_) control_->leave();
        }

      private:
        TickerControl* control_;
    };

    // Ticks from now until the `Running` is dropped.
    Running running();
    // Ends `epoch_ticker`.
    void stop();
    // For the ticker: waits until a call runs (true) or the ticker is stopped (false).
    bool wait_for_call();

  private:
    void leave();

    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    bool stopped_ = false;
};

struct RunnerState {
    std::optional<LoadLog> load_log;
    std::shared_ptr<ComponentEngine> engine;
    std::string runtime_hash;
    std::unique_ptr<PluginWorld> world_pre;
    ParentLink parent;
    CancelFlag cancel;
    QueueReceiver inbox;
    std::optional<LoadedPlugin> loaded;
    Json answering_id;
    std::shared_ptr<TickerControl> ticker;  // none: no ticker to wake
    // Writes the cache file again when machine code was made since it was loaded or written, so that later
    // starts load that code instead of compiling it; run after the first init that succeeds (once answered) and
    // when the loop ends. None: no cache.
    std::function<void()> keep_machine_code;
};

// Answers every queued message in order until "exit" or the closed, empty queue. True when it ended because the
// input ended (the stdin reader is then finishing), false after "exit".
bool serve_messages(RunnerState& state);

// The debug form of an optional message type: None, or Some("…") with the text escaped.
std::string debug_message_type(const std::string* type);

// Until stopped: while a call runs, sleep 10 ms and advance the engine's epoch; while none runs, wait for one.
void epoch_ticker(std::shared_ptr<ComponentEngine> engine, std::shared_ptr<TickerControl> control);

// Creates the engine: component model, fuel consumption and epoch interruption on, running code on `tier`.
using EngineFactory = std::function<platform::Result<std::shared_ptr<ComponentEngine>>(Tier tier)>;

struct StdStreams {
    int in = 0;
    int out = 1;
    int err = 2;
};

// Start-up and the loop; gives the process exit status: 0 after exit, end of input or a one-shot mode,
// 1 after a start-up failure (reported as "[runner] " and the error's long form).
int serve_parent(std::span<const std::string> args, const EngineFactory& make_engine,
                 StdStreams streams = {});

}  // namespace runner
