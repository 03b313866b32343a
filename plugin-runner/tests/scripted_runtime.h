// Test doubles of the component runtime's interface: a plugin whose export calls return what a test scripts,
// and a world that hands such plugins out. They run no guest code; they let the runner's own logic (budgets,
// stop reasons, answers, the loop) be checked without a WebAssembly runtime.
#pragma once

#include <deque>
#include <functional>

#include "main/runtime.h"

namespace runner::test {

struct Scripted {
    // Each export's behaviour; the default is a normal return with an empty result.
    std::function<GuestCall<void>(HostState&, std::string_view, std::string_view)> init;
    std::function<GuestCall<std::string>(HostState&)> manifest;
    std::function<GuestCall<std::vector<std::string>>(HostState&, std::string_view)> keys;
    std::function<GuestCall<std::optional<std::string>>(HostState&, std::string_view, std::string_view)> load;
    std::function<GuestCall<void>(HostState&, std::string_view, const std::vector<RunItem>&)> run;
    // Set by the plugin so tests can look at what the runner did to the store.
    std::uint64_t fuel = 0;
    std::uint64_t epoch_deadline = 0;
    int calls = 0;
};

inline GuestFailure trap(std::string message, std::optional<TrapCode> code) {
    return GuestFailure{platform::Error(std::move(message)), code};
}

class ScriptedPlugin : public PluginInstance {
  public:
    ScriptedPlugin(std::unique_ptr<HostState> state, std::shared_ptr<Scripted> script)
        : state_(std::move(state)), script_(std::move(script)) {}
    HostState& host_state() override { return *state_; }
    void set_fuel(std::uint64_t fuel) override { script_->fuel = fuel; }
    void set_epoch_deadline(std::uint64_t ticks) override { script_->epoch_deadline = ticks; }
    GuestCall<void> init(std::string_view source, std::string_view filename) override {
        ++script_->calls;
        if (script_->init) return script_->init(*state_, source, filename);
        return std::expected<void, std::string>{};
    }
    GuestCall<std::string> manifest() override {
        ++script_->calls;
        if (script_->manifest) return script_->manifest(*state_);
        return std::expected<std::string, std::string>("{}");
    }
    GuestCall<std::vector<std::string>> keys(std::string_view c) override {
        ++script_->calls;
        if (script_->keys) return script_->keys(*state_, c);
        return std::expected<std::vector<std::string>, std::string>{};
    }
    GuestCall<std::optional<std::string>> load(std::string_view c, std::string_view k) override {
        ++script_->calls;
        if (script_->load) return script_->load(*state_, c, k);
        return std::expected<std::optional<std::string>, std::string>{};
    }
    GuestCall<void> run(std::string_view c, const std::vector<RunItem>& items) override {
        ++script_->calls;
        if (script_->run) return script_->run(*state_, c, items);
        return std::expected<void, std::string>{};
    }

  private:
    std::unique_ptr<HostState> state_;
    std::shared_ptr<Scripted> script_;
};

// Hands out one scripted plugin per instantiate; `fail_instantiate` makes instantiation fail instead.
class ScriptedWorld : public PluginWorld {
  public:
    std::shared_ptr<Scripted> next = std::make_shared<Scripted>();
    std::function<std::optional<GuestFailure>(HostState&)> fail_instantiate;
    std::uint64_t last_init_fuel = 0;
    HostState* last_state = nullptr;

    std::expected<std::unique_ptr<PluginInstance>, InstantiateFailure> instantiate(
        std::unique_ptr<HostState> state, std::uint64_t init_fuel) override {
        last_init_fuel = init_fuel;
        last_state = state.get();
        if (fail_instantiate) {
            if (auto failure = fail_instantiate(*state)) {
                return std::unexpected(InstantiateFailure{std::move(*failure), std::move(state)});
            }
        }
        auto plugin = std::make_unique<ScriptedPlugin>(std::move(state), next);
        next = std::make_shared<Scripted>();
        return plugin;
    }
};

}  // namespace runner::test
