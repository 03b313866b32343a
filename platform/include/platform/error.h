// Failures as values: a message and the chain of causes behind it.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> chain) : message(std::move(msg)), causes(std::move(chain)) {}

    // A new error whose message is `outer` and whose causes are this error's message and causes.
    Error context(std::string outer) const {
        std::vector<std::string> chain;
        chain.reserve(causes.size() + 1);
        chain.push_back(message);
        chain.insert(chain.end(), causes.begin(), causes.end());
        return Error(std::move(outer), std::move(chain));
    }

    // The message; with causes, "\n\nCaused by:\n" and one line per cause, each ended by "\n": indented by
    // four spaces when there is one, numbered from 0 (right-aligned in five columns, ": ") when there are more.
    std::string long_form() const {
        std::string out = message;
        if (causes.empty()) return out;
        out += "\n\nCaused by:\n";
        if (causes.size() == 1) return out + "    " + causes[0] + "\n";
        for (std::size_t i = 0; i < causes.size(); ++i) {
            std::string num = std::to_string(i);
            out += std::string(num.size() < 5 ? 5 - num.size() : 0, ' ') + num + ": " + causes[i] + "\n";
        }
        return out;
    }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace platform
