/*
 * Works out which release channel this build is, and turns that into a credential namespace and
 * sign-in values; smaller helpers prepare path and script text. setup_app calls decide_channel
 * first and passes the result to credential_namespace and read_sign_in, so a mixed build fails
 * before either is used. The functions share no state and report failure through their results.
 */
#include "channel.h"

#include "platform/json.h"
#include "platform/utf8.h"

namespace desktop {

// The sign-in provider's client and the maker's relay belong to the release owner and are filled in per
// release.
const std::string_view kProductionSignInConfig =
    "{\r\n"
    "  \"clientId\": \"\",\r\n"
    "  \"issuer\": \"\",\r\n"
    "  \"authkitOrigin\": \"\",\r\n"
    "  \"redirectUri\": \"\"\r\n"
    "}\r\n";
const std::string_view kProductionRelayOrigin = "";

platform::Result<DesktopChannel> decide_channel(const nlohmann::json& component_settings,
                                                std::string_view identifier) {
    // Presence of the key is enough here; read_sign_in examines what it holds.
    bool has_key =
        component_settings.is_object() && component_settings.contains(std::string(kStagingSettingsKey));
    bool staging_id = identifier == kStagingIdentifier;
    if (has_key && staging_id) return DesktopChannel::Staging;
    if (!has_key && !staging_id) return DesktopChannel::Production;
    // One mark without the other, such as the staging key under a different identifier, is refused
    // rather than guessed, because the namespace and folders follow from the answer.
    return platform::fail("Desktop channel and credential namespace differ");
}

std::string credential_namespace(DesktopChannel channel) {
    return channel == DesktopChannel::Staging ? "net.tovrin.desktop.staging"
                                              : "net.tovrin.desktop.production";
}

platform::Result<SignInValues> read_sign_in(DesktopChannel channel, const nlohmann::json& component_settings,
                                            std::string_view production_sign_in_config,
                                            std::string_view production_relay_origin) {
    SignInValues out;
    if (channel == DesktopChannel::Production) {
        auto parsed = platform::json::parse(production_sign_in_config);
        // Text that fails to parse also gives a null client, so it is reported as a missing
        // client. Past the check below, `parsed` is known to hold a value.
        const std::string* client = parsed ? platform::json::string_member(*parsed, "clientId") : nullptr;
        if (!client) return platform::fail("Missing production WorkOS client");
        const std::string* redirect = platform::json::string_member(*parsed, "redirectUri");
        if (!redirect) return platform::fail("Missing production WorkOS callback");
        out.client_id = *client;
        out.redirect = *redirect;
        out.cloud_url = production_relay_origin;
        return out;
    }
    const nlohmann::json* settings = platform::json::member(component_settings, kStagingSettingsKey);
    const std::string* cloud = settings ? platform::json::string_member(*settings, "cloudUrl") : nullptr;
    if (!cloud) return platform::fail("Missing staging relay origin");
    // `settings` cannot be null here, since a null one would have left `cloud` null and returned
    // above.
    const std::string* client = platform::json::string_member(*settings, "clientId");
    if (!client) return platform::fail("Missing staging client ID");
    // Trailing slashes are cut only for the callback: "host//" gives "host/auth/done", while
    // cloud_url keeps the configured text.
    std::string trimmed = *cloud;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    out.client_id = *client;
    out.redirect = trimmed + "/auth/done";
    out.cloud_url = *cloud;
    return out;
}

std::string strip_verbatim_prefix(std::string_view path) {
    if (!platform::utf8::valid(path) || path.size() < 4 || !path.starts_with("\\\\?\\")) return std::string(path);
    std::string_view rest = path.substr(4);
    // The part after "UNC" is a server and share, which is no usable path without its prefix, so
    // such a path stays whole; "\\?\C:\notes" becomes "C:\notes".
    if (rest.size() > 2 && rest.starts_with("UNC")) return std::string(path);
    return std::string(rest);
}

std::string start_error_text(std::string_view message) {
    return std::string(kStartErrorHeadline) + "\n\n" + std::string(message);
}

std::string host_info_script(std::string_view base, std::string_view token) {
    // Writing the values as JSON escapes quotes and backslashes, so they cannot end the script's
    // string literals early.
    nlohmann::json info{{"base", std::string(base)}, {"token", std::string(token)}};
    return "window.__TOVRIN__ = " + platform::json::write(info) + ";";
}

}  // namespace desktop
