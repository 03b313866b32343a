// The runner's spine: start-up in its fixed order, then the message loop over the parent's frames.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "command_line.h"
#include "load_log.h"
#include "plugin.h"

namespace runner {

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
};

// Answers every queued message in order until "exit" or the closed, empty queue. True when it ended because the
// input ended (the stdin reader is then finishing), false after "exit".
bool serve_messages(RunnerState& state);

// The debug form of an optional message type: None, or Some("…") with the text escaped.
std::string debug_message_type(const std::string* type);

// Until `stop` is set: sleep 10 ms, advance the engine's epoch.
void epoch_ticker(std::shared_ptr<ComponentEngine> engine, std::shared_ptr<std::atomic<bool>> stop);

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
