// Failures as values for the WebAssembly engine, and the trap codes guest code can stop with.
#pragma once

#include <cstdint>
#if defined(__clang__) && __clang_major__ < 16 && defined(__GLIBCXX__)
#include "wasm/core/detail/expected_compat.h"  // clang 14 cannot use libstdc++'s <expected>
#else
#include <expected>
#endif
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wasm {

// Why guest code stopped. `OutOfFuel` and `Interrupt` are the budget stops; `Host` is a failure raised by a
// host function or by the store's limiter while guest code was running.
enum class TrapCode : uint8_t {
    Unreachable,
    MemoryOutOfBounds,
    TableOutOfBounds,
    IntegerOverflow,
    IntegerDivideByZero,
    InvalidConversion,
    IndirectCallTypeMismatch,
    UndefinedElement,
    UninitializedElement,
    CallStackExhausted,
    OutOfFuel,
    Interrupt,
    Host,
};

// The fixed text of a trap code, e.g. "integer divide by zero".
const char* trap_message(TrapCode code);

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first
    // Set when this failure is (or was caused by) a trap of guest code: the code of the innermost trap.
    std::optional<TrapCode> trap;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> chain) : message(std::move(msg)), causes(std::move(chain)) {}

    // A new error whose message is `outer` and whose causes are this error's message and causes; keeps `trap`.
    Error context(std::string outer) const {
        std::vector<std::string> chain;
        chain.reserve(causes.size() + 1);
        chain.push_back(message);
        chain.insert(chain.end(), causes.begin(), causes.end());
        Error e(std::move(outer), std::move(chain));
        e.trap = trap;
        return e;
    }

    bool is_trap() const { return trap.has_value(); }

    // The message, then "\n\nCaused by:\n" and the causes (as platform::Error::long_form does).
    std::string long_form() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// A trap error: message is the trap's fixed text, or `detail` when given.
Error make_trap(TrapCode code, std::string detail = {});

}  // namespace wasm
