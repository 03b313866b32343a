// Confirming that the person at the computer is present: the system's own user-consent check, with the
// answers the platform reports (the values of the availability and verification results are the platform's).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/error.h"

namespace platform {

enum ConsentAvailability : int {
    kConsentAvailable = 0,
    kConsentDeviceNotPresent = 1,
    kConsentNotConfiguredForUser = 2,
    kConsentDisabledByPolicy = 3,
    kConsentDeviceBusy = 4,
};

enum ConsentVerification : int {
    kConsentVerified = 0,
    kConsentVerificationDeviceNotPresent = 1,
    kConsentVerificationNotConfiguredForUser = 2,
    kConsentVerificationDisabledByPolicy = 3,
    kConsentVerificationDeviceBusy = 4,
    kConsentRetriesExhausted = 5,
    kConsentCanceled = 6,
};

class PresenceVerifier {
  public:
    virtual ~PresenceVerifier() = default;
    // Whether a check can be made now; the error says why the question could not be asked.
    virtual Result<int> check_availability(std::stop_token stop) = 0;
    // Asks the person, showing `message`; waits as long as the person takes. `owner` is the native handle of
    // the window the dialog belongs to, when there is one.
    virtual Result<int> request_verification(const std::string& message, std::optional<unsigned long> owner,
                                             std::stop_token stop) = 0;
};

// The system's verifier: polkit on Linux, asked for the program's own action `action_id` (the person
// authenticates as themselves).
std::unique_ptr<PresenceVerifier> make_system_presence_verifier(std::string action_id);

}  // namespace platform
