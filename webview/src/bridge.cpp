// The command bridge's answers and argument reading, and the components' platform-neutral halves.
#include <atomic>

#include "platform/json.h"
#include "webview/app.h"

namespace webview {

// State shared by the copies of one Resolver. It lets deliver run at most once, whichever thread
// gets there first.
struct Resolver::Slot {
    std::atomic<bool> answered{false};
    std::function<void(CommandResult)> deliver;

    // When the last copy goes without an answer, the caller still gets an error here, so a command
    // that drops its resolver does not leave the page waiting.
    ~Slot() {
        if (!answered.exchange(true) && deliver) deliver(std::unexpected(std::string("the command ended without an answer")));
    }
};

Resolver::Resolver(std::function<void(CommandResult)> deliver) : slot_(std::make_shared<Slot>()) {
    slot_->deliver = std::move(deliver);
}

void Resolver::answer(CommandResult result) const {
    // exchange hands false to a single caller, so later or concurrent answers are dropped without
    // an error.
    if (slot_->answered.exchange(true)) return;
    if (slot_->deliver) slot_->deliver(std::move(result));
}

namespace {

// Words a JSON value for the type error in string_arg: 5 gives "integer `5`", while arrays and
// objects are named by kind without their contents.
std::string json_kind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + platform::json::write(v) + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + platform::json::write(v) + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + platform::json::write(v) + "`";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

std::expected<std::string, std::string> string_arg(const Invocation& call, std::string_view key) {
    // The prefix is shared by both errors, so a missing key and a wrong type name the argument and
    // the command in the same way.
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + call.name + "`: ";
    const nlohmann::json* v = platform::json::member(call.args, key);
    if (!v) return std::unexpected(prefix + "command " + call.name + " missing required key " + std::string(key));
    if (!v->is_string()) return std::unexpected(prefix + "invalid type: " + json_kind(*v) + ", expected a string");
    return v->get<std::string>();
}

platform::Result<void> NotificationComponent::show(const std::string& title, const std::string& body,
                                                   const nlohmann::json& extra) {
    if (!notifier_) return platform::fail("notifications are not available");
    return notifier_->show(title, body, platform::json::write(extra));
}

void NotificationComponent::dispatch(App& app, const NotificationAction& action) {
    // Listeners run from a copy, so one that adds or removes listeners does not invalidate this
    // loop.
    auto copy = listeners_;
    for (auto& l : copy) l(app, action);
}

}  // namespace webview
