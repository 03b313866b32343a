// The release channel, its sign-in values and the folder rules of start-up.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace desktop {

enum class DesktopChannel { Production, Staging };

inline constexpr std::string_view kStagingIdentifier = "net.tovrin.desktop.staging";
inline constexpr std::string_view kStagingSettingsKey = "tovrin-staging";

// Staging when the component settings hold "tovrin-staging" and the identifier is the staging one; production
// when neither; an error when only one of them holds.
platform::Result<DesktopChannel> decide_channel(const nlohmann::json& component_settings,
                                                std::string_view identifier);

std::string credential_namespace(DesktopChannel channel);

struct SignInValues {
    std::string client_id;
    std::string redirect;
    std::string cloud_url;
};

// The channel's sign-in values: production from the built-in sign-in configuration text and relay origin,
// staging from the "tovrin-staging" settings object.
platform::Result<SignInValues> read_sign_in(DesktopChannel channel, const nlohmann::json& component_settings,
                                            std::string_view production_sign_in_config,
                                            std::string_view production_relay_origin);

// The built-in production sign-in configuration (four string members, one per line, CR LF line ends) and
// relay origin.
extern const std::string_view kProductionSignInConfig;
extern const std::string_view kProductionRelayOrigin;

// Drops a leading "\\?\" from a valid Unicode path of at least 4 characters, unless the rest begins with
// "UNC" and is longer than 2 characters.
std::string strip_verbatim_prefix(std::string_view path);

// The text of the start-up error box: "Tovrin couldn't start its notes server.", two line feeds, the message.
std::string start_error_text(std::string_view message);
inline constexpr std::string_view kStartErrorHeadline = "Tovrin couldn't start its notes server.";

// The init script that sets `HostInfo` in the page.
std::string host_info_script(std::string_view base, std::string_view token);

}  // namespace desktop
