/*
 * Shortens text by whole characters and turns a verifier's two steps, availability and then
 * consent, into one result for the caller. The person is asked only when the first step reports
 * that a check can be made. A resolved value names a state the caller can act on, while a
 * rejection carries a text for why there is no such state.
 */
#include "presence.h"

namespace desktop {

namespace {

constexpr std::string_view kVerified = "verified";
constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kBusy = "Windows Hello is busy. Try again in a moment.";
constexpr std::string_view kNotRecognised = "Windows Hello didn't recognise you. Try again, or use your PIN.";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kNoAnswer = "Windows Hello didn't answer: ";

using Answer = std::expected<std::string, std::string>;

Answer resolved(std::string_view text) { return std::string(text); }
Answer rejected(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::string cut_to_scalars(std::string_view text, std::size_t limit) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < limit) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the whole sequence, so the cut doesn't fall inside a
        // character: "é€x" with limit 2 steps over 2 and then 3 bytes and keeps 5.
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;  // JSON strings arrive as valid UTF-8
        ++count;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

std::expected<std::string, std::string> verify_presence_blocking(platform::PresenceVerifier& verifier,
                                                                 const std::string& reason,
                                                                 std::optional<unsigned long> owner,
                                                                 std::stop_token stop) {
    auto availability = verifier.check_availability(stop);
    // No answer at this step counts as unavailable; once the person is being asked, a failed call
    // is a rejection with the error's message instead.
    if (!availability) return resolved(kUnavailable);
    if (*availability == platform::kConsentDeviceBusy) return rejected(kBusy);
    if (*availability != platform::kConsentAvailable) return resolved(kUnavailable);
    auto result = verifier.request_verification(reason, owner, stop);
    if (!result) return rejected(std::string(kNoAnswer) + result.error().message);
    switch (*result) {
        case platform::kConsentVerified: return resolved(kVerified);
        case platform::kConsentVerificationDeviceBusy: return rejected(kBusy);
        case platform::kConsentRetriesExhausted: return rejected(kNotRecognised);
        case platform::kConsentCanceled: return rejected(kCancelled);
        default: return resolved(kUnavailable);  // not present, not configured, disabled, or unknown
    }
}

}  // namespace desktop
