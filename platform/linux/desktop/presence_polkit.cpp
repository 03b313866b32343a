// Linux backend of the presence check: polkit's CheckAuthorization of the program's own action, whose policy
// asks the person to authenticate as themselves. polkit's answers are mapped onto the consent results:
// allowed or open to authentication = available; neither = disabled by policy; authenticated = verified;
// dismissed = cancelled; still a challenge after asking (nobody to ask: no authentication agent) = device not
// present; refused after asking = retries exhausted.
#include "platform/presence.h"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;

std::string dbus_error_text(GError* err) {
    if (!err) return "polkit did not answer";
    g_dbus_error_strip_remote_error(err);
    std::string msg = err->message;
    g_error_free(err);
    return msg;
}

// The process's start time in clock ticks since boot (field 22 of /proc/self/stat), which polkit asks for
// so that a recycled process id is never mistaken for this process.
guint64 own_start_time() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) return std::stoull(field);
    return 0;
}

struct Answer {
    bool authorized = false;
    bool challenge = false;
    bool dismissed = false;
};

class PolkitVerifier final : public PresenceVerifier {
  public:
    explicit PolkitVerifier(std::string action_id) : action_id_(std::move(action_id)) {}

    Result<int> check_availability(std::stop_token stop) override {
        auto a = check(0, "", -1, stop);
        if (!a) return std::unexpected(a.error());
        return a->authorized || a->challenge ? kConsentAvailable : kConsentDisabledByPolicy;
    }

    Result<int> request_verification(const std::string& message, std::optional<unsigned long>,
                                     std::stop_token stop) override {
        auto a = check(kAllowUserInteraction, message, G_MAXINT, stop);
        if (!a) return std::unexpected(a.error());
        if (a->authorized) return kConsentVerified;
        if (a->dismissed) return kConsentCanceled;
        if (a->challenge) return kConsentVerificationDeviceNotPresent;
        return kConsentRetriesExhausted;
    }

  private:
    Result<Answer> check(guint32 flags, const std::string& message, int timeout_ms, std::stop_token stop) {
        GCancellable* cancel = g_cancellable_new();
        std::stop_callback on_stop(stop, [cancel] { g_cancellable_cancel(cancel); });
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancel, &err);
        if (!bus) {
            g_object_unref(cancel);
            return fail(dbus_error_text(err));
        }
        GVariantBuilder subject;
        g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(::getpid())));
        g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(own_start_time()));
        g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(::getuid())));
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
        if (!message.empty()) g_variant_builder_add(&details, "{ss}", "polkit.message", message.c_str());
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kBusName, kPath, kInterface, "CheckAuthorization",
            g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action_id_.c_str(), &details, flags, ""),
            G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancel, &err);
        g_object_unref(bus);
        g_object_unref(cancel);
        if (!reply) return fail(dbus_error_text(err));
        Answer a;
        gboolean authorized = FALSE, challenge = FALSE;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "((bba{ss}))", &authorized, &challenge, &iter);
        a.authorized = authorized;
        a.challenge = challenge;
        const gchar *key = nullptr, *value = nullptr;
        while (g_variant_iter_next(iter, "{&s&s}", &key, &value))
            if (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true") a.dismissed = true;
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return a;
    }

    std::string action_id_;
};

}  // namespace

std::unique_ptr<PresenceVerifier> make_system_presence_verifier(std::string action_id) {
    return std::make_unique<PolkitVerifier>(std::move(action_id));
}

}  // namespace platform
