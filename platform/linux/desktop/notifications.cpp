// Linux backend of desktop notifications: org.freedesktop.Notifications over D-Bus. The default action of a
// notification is what a tap on it does, and is reported as "tap".
#include "platform/notifications.h"

#include <gio/gio.h>

#include <map>
#include <vector>
#include <mutex>

namespace platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// What a person reads when no program shows notifications on this desktop: the bus has no owner of the name,
// and nothing that D-Bus could start for it.
constexpr const char* kNoService =
    "No notification service is running on this desktop. Notifications need one: the desktop's own, or a "
    "notification daemon such as dunst or mako.";

// Takes ownership of err and frees it on each path, so callers must not touch it afterwards. Null
// is accepted and gives a fixed text.
std::string dbus_error_text(GError* err) {
    if (!err) return "the notification service did not answer";
    if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        g_error_free(err);
        return kNoService;
    }
    // Removes the "GDBus.Error:..." prefix that GLib puts before a remote error's message, so that
    // the person reads only the service's own words.
    g_dbus_error_strip_remote_error(err);
    std::string msg = err->message;
    g_error_free(err);
    return msg;
}

// The bus is reached on the first show(), which also subscribes to the two signals. From then on
// shown_ links the halves: show() files the data under the id the service returned, on_action()
// looks it up for the handler, and on_closed() drops it. GLib delivers the signals in the main
// context that was the thread's default when connect() ran, so that context has to be iterated for
// taps to arrive. The mutex covers shown_ because show() may run on a different thread.
class FreedesktopNotifier final : public Notifier {
  public:
    FreedesktopNotifier(std::string app_name, std::string desktop_entry, ActionHandler handler)
        : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)), handler_(std::move(handler)) {}

    // The subscriptions carry a raw pointer to this object, so they have to end before it does.
    // They also belong to this connection, so they are removed before its reference is given up.
    ~FreedesktopNotifier() override {
        if (bus_) {
            for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
            g_object_unref(bus_);
        }
    }

    Result<void> show(const std::string& title, const std::string& body, const std::string& data) override {
        if (auto r = connect(); !r) return r;
        GVariantBuilder actions;
        // The actions are a flat list of pairs, an id followed by its label. The id "default" is
        // the one on_action() later reports as "tap".
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (!desktop_entry_.empty())
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
        GError* err = nullptr;
        // Blocks until the service answers or the default D-Bus timeout passes. The id 0 asks for
        // a new notification rather than replacing an old one, the empty string means no icon, and
        // the -1 in the arguments leaves the expiry to the service. g_variant_new consumes both
        // builders, so neither needs clearing.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, kBusName, kPath, kInterface, "Notify",
            g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), body.c_str(), &actions,
                          &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (!reply) return fail(dbus_error_text(err));
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // The id is known only once the reply is in. Locking here rather than around the call
        // keeps the signal callbacks from waiting on a slow service.
        std::lock_guard lock(mutex_);
        shown_[id] = data;
        return {};
    }

  private:
    Result<void> connect() {
        // A set bus_ means that both subscriptions were made as well. A failed attempt leaves it
        // null, so the next show() tries again.
        if (bus_) return {};
        GError* err = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus_) return fail(dbus_error_text(err));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kBusName, kInterface, "ActionInvoked", kPath,
                                                                    nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                    &FreedesktopNotifier::on_action, this, nullptr));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kBusName, kInterface, "NotificationClosed",
                                                                    kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                    &FreedesktopNotifier::on_closed, this, nullptr));
        return {};
    }

    static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self_ptr) {
        auto* self = static_cast<FreedesktopNotifier*>(self_ptr);
        // g_variant_get requires the value to match its format string, so a signal with any other
        // signature is dropped first.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* key = nullptr;
        // The "&s" format lends a pointer into params instead of copying, so key is valid only
        // during this callback and must not be freed.
        g_variant_get(params, "(u&s)", &id, &key);
        std::string data;
        {
            // The data is copied and the lock released before the handler runs. The mutex is not
            // recursive, so a handler that calls show() would otherwise deadlock.
            std::lock_guard lock(self->mutex_);
            auto it = self->shown_.find(id);
            if (it == self->shown_.end()) return;  // another program's notification
            data = it->second;
        }
        std::string action = std::string(key) == "default" ? "tap" : key;
        if (self->handler_) self->handler_(action, data);
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self_ptr) {
        auto* self = static_cast<FreedesktopNotifier*>(self_ptr);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        std::lock_guard lock(self->mutex_);
        // The signal can also concern notifications this object never showed, and erasing an
        // unknown id does nothing. A tap alone does not remove the entry; it stays until this
        // signal comes.
        self->shown_.erase(id);
    }

    std::string app_name_;
    std::string desktop_entry_;
    ActionHandler handler_;
    GDBusConnection* bus_ = nullptr;
    std::vector<guint> subscriptions_;
    std::mutex mutex_;
    std::map<guint32, std::string> shown_;  // notification id -> its data, until it is closed
};

}  // namespace

// Nothing is contacted here, so a missing session bus shows up as an error from show(), not at
// creation.
std::unique_ptr<Notifier> make_desktop_notifier(std::string app_name, std::string desktop_entry,
                                                Notifier::ActionHandler handler) {
    return std::make_unique<FreedesktopNotifier>(std::move(app_name), std::move(desktop_entry), std::move(handler));
}

}  // namespace platform
