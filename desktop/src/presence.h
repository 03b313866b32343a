// Presence confirmation: the reason cut for the dialog, and the mapping of the verifier's answers.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/presence.h"

namespace desktop {

inline constexpr std::size_t kPresenceReasonLimit = 200;

// The first `limit` Unicode scalar values of `text` (a character outside the Basic Multilingual Plane counts
// as one).
std::string cut_to_scalars(std::string_view text, std::size_t limit);

// Asks the verifier: first whether a check can be made, then the person. Resolves "verified" or
// "unavailable", or gives the rejection text.
std::expected<std::string, std::string> verify_presence_blocking(platform::PresenceVerifier& verifier,
                                                                 const std::string& reason,
                                                                 std::optional<unsigned long> owner,
                                                                 std::stop_token stop = {});

}  // namespace desktop
