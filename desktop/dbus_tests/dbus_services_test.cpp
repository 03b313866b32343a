// Notifications and presence confirmation against python3-dbusmock's notification daemon and polkitd
// templates, on the private D-Bus session this test runs in (dbus-run-session; polkit's system bus is pointed
// at the same private bus).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../tests/fake_app.h"
#include "commands.h"
#include "desktop_app.h"
#include "notifications.h"
#include "platform/child_process.h"
#include "platform/presence.h"
#include "presence.h"
#include "services.h"

namespace {

using desktop_test::Answer;
using desktop_test::FakeApp;
using nlohmann::json;

constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// Connects on first use and keeps that connection for the whole process; callers do not release
// it.
GDBusConnection* bus() {
    static GDBusConnection* b = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return b;
}

// Asks the bus itself, so it works whether or not the service exists. A call that fails counts as
// no owner.
bool name_has_owner(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
    }
    return owned;
}

// One python3-dbusmock template, running until dropped.
class Mock {
  public:
    // Starts the template and polls up to 200 times 25 ms, about 5 seconds, for its bus name.
    // Neither a failed start nor a timeout is reported here, so a test has to check running(). The
    // name and path are kept as bare pointers and must outlive the object, as string literals do.
    Mock(const char* templ, const char* name, const char* path, bool system) : name_(name), path_(path) {
        std::vector<std::string> args{"-m", "dbusmock", "--template", templ};
        // Inserted after "-m dbusmock", so the flag goes to the module: -m dbusmock --system
        // --template and the name.
        if (system) args.insert(args.begin() + 2, "--system");
        auto child = platform::spawn_child({"/usr/bin/python3", args, "/", {}});
        if (child) child_ = std::move(*child);
        for (int i = 0; i < 200 && !name_has_owner(name); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Mock() {
        if (child_.pid > 0) {
            platform::terminate_child(child_.pid);
            platform::wait_child(child_.pid);
        }
        // Ending the process is not enough: waiting up to about 2 seconds for the name to be
        // released keeps the next mock of that name from mistaking the old owner for itself.
        for (int i = 0; i < 200 && name_has_owner(name_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool running() const { return name_has_owner(name_); }
    // The caller owns the returned reply and must unref it. A failed call records a test failure
    // without ending the test and returns null. A floating args value is consumed by the call.
    GVariant* call(const char* interface, const char* method, GVariant* args) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus(), name_, path_, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (!r) {
            ADD_FAILURE() << method << ": " << err->message;
            g_error_free(err);
        }
        return r;
    }
    void mock(const char* method, GVariant* args) {
        if (GVariant* r = call(kMockInterface, method, args)) g_variant_unref(r);
    }

  private:
    const char* name_;
    const char* path_;
    platform::Child child_;
};

// Runs the default main context on the calling thread, so callbacks queued there get delivered
// while waiting. It returns quietly when the limit passes, which leaves it to the caller to check
// the result.
void spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(DesktopNotifications, ShownByTheDaemonAndTappedBackIntoThePage) {
    desktop_test::TempHome home;
    FakeApp app;
    // A tap comes back as an action name and a JSON text; the callback parses the text and
    // dispatches both, which leads to the listener added below.
    app.notification()->set_notifier(platform::make_desktop_notifier(
        "Tovrin", "net.tovrin.desktop", [&app](const std::string& action, const std::string& data) {
            app.notification()->dispatch(app, {action, json::parse(data)});
        }));
    app.notification()->add_action_listener(desktop::on_notification_action);
    desktop::enable_notifications(app);

    // This has to come before the mock daemon is started, because the failure with no service on
    // the bus is what is tested.
    auto shown = desktop::show_notification(app, "reply");
    ASSERT_FALSE(shown);
    // Without a notification service the person is told so in words, not with the bus's error.
    EXPECT_NE(shown.error().find("No notification service is running"), std::string::npos) << shown.error();
    EXPECT_EQ(shown.error().find("org.freedesktop"), std::string::npos) << shown.error();

    Mock daemon("notification_daemon", "org.freedesktop.Notifications", "/org/freedesktop/Notifications", false);
    ASSERT_TRUE(daemon.running());
    app.open_main();
    ASSERT_EQ(desktop::show_notification(app, "reply"), webview::CommandResult(json(nullptr)));
    // The mock logs the calls it receives, and GetCalls returns that log. Printed as text, the
    // nested arguments can be matched as one substring, which ends after the actions and so leaves
    // the hints and the timeout unchecked.
    GVariant* calls = daemon.call(kMockInterface, "GetCalls", nullptr);
    ASSERT_TRUE(calls);
    gchar* text = g_variant_print(calls, FALSE);
    std::string printed = text;
    g_free(text);
    g_variant_unref(calls);
    EXPECT_NE(printed.find("'Notify', [<'Tovrin'>, <uint32 0>, <''>, <'Tovrin'>, <'New replies or mentions'>, "
                           "<['default', 'Open']>"),
              std::string::npos)
        << printed;

    auto* window = app.fake_window("main");
    // Another program's notification, and a tap on ours.
    daemon.mock("EmitSignal", g_variant_new_parsed("('org.freedesktop.Notifications', 'ActionInvoked', 'us', "
                                                   "[<uint32 77>, <'default'>])"));
    daemon.mock("EmitSignal", g_variant_new_parsed("('org.freedesktop.Notifications', 'ActionInvoked', 'us', "
                                                   "[<uint32 1>, <'default'>])"));
    // The signal arrives asynchronously, so the main context has to run before the window can
    // record anything.
    spin_until([&] { return !window->calls.empty(); });
    // The order counts: the page is moved to the inbox before the window is shown, restored and
    // focused.
    EXPECT_EQ(window->calls,
              (std::vector<std::string>{"eval location.hash = '#/inbox'", "show", "unminimize", "focus"}));
}

class PolkitPresence : public ::testing::Test {
  protected:
    // Runs once ahead of the fixture's tests, since a client looks the address up when it
    // connects. The session address must already be set, as it is under dbus-run-session.
    static void SetUpTestSuite() {
        // polkit lives on the system bus: here, the test's own private bus.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
    }
    // Folds both outcomes into one string: an answer as it is, an error behind "rejected: ". So
    // "unavailable" is an ordinary answer and not an error.
    std::string ask() {
        auto verifier = platform::make_system_presence_verifier(desktop::kPresenceAction);
        auto r = desktop::verify_presence_blocking(*verifier, "Approve the new device", std::nullopt);
        return r ? *r : "rejected: " + r.error();
    }
    // Redefines CheckAuthorization in the mock with a Python body. In it args[3] is the flags
    // argument, and ret is the reply: authorized, whether a challenge could help, and details.
    void replace_check(const char* code) {
        polkit->mock("AddMethod", g_variant_new("(sssss)", "org.freedesktop.PolicyKit1.Authority",
                                                "CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", code));
    }
    // Empty until a test starts it, so a test can also ask with no polkit present; it is stopped
    // along with the fixture.
    std::unique_ptr<Mock> polkit;
};

TEST_F(PolkitPresence, AnswersMapOntoTheCommand) {
    EXPECT_EQ(ask(), "unavailable") << "no polkit at all";
    polkit = std::make_unique<Mock>("polkitd", "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                    true);
    ASSERT_TRUE(polkit->running());
    EXPECT_EQ(ask(), "unavailable") << "the action is refused by policy";
    // The trailing comma makes a one-element tuple holding the list of allowed action ids.
    polkit->mock("SetAllowed", g_variant_new_parsed("([%s],)", desktop::kPresenceAction));
    EXPECT_EQ(ask(), "verified");

    // Open to authentication, then the person's answer (flags 1: interaction allowed).
    replace_check("ret = (False, args[3] == 0, {'polkit.dismissed': 'true'} if args[3] == 1 else {})");
    EXPECT_EQ(ask(), "rejected: cancelled");
    // The same replies without the dismissed mark: authentication took place and failed.
    replace_check("ret = (False, args[3] == 0, {})");
    EXPECT_EQ(ask(), "rejected: Windows Hello didn't recognise you. Try again, or use your PIN.");
    // Still asking for a challenge when interaction was allowed means that no one could be asked.
    replace_check("ret = (False, True, {})");
    EXPECT_EQ(ask(), "unavailable") << "nobody to ask: no authentication agent";
    // Only the call that allows interaction raises, so the failure comes after authentication was
    // offered, and its message has to reach the answer.
    replace_check(
        "if args[3] == 1: raise dbus.exceptions.DBusException('the agent went away', "
        "name='org.freedesktop.PolicyKit1.Error.Failed')\nret = (False, True, {})");
    EXPECT_EQ(ask(), "rejected: Windows Hello didn't answer: the agent went away");
}

TEST_F(PolkitPresence, TheCommandNeverWaitsOnTheUiThread) {
    polkit = std::make_unique<Mock>("polkitd", "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                    true);
    polkit->mock("SetAllowed", g_variant_new_parsed("([%s],)", desktop::kPresenceAction));
    // From here the mock holds its replies back, so a dispatch that waited for polkit would miss
    // the 200 ms limit below.
    polkit->mock("SimulateHang", g_variant_new("(b)", TRUE));
    FakeApp app;
    auto services = std::make_shared<desktop::Services>();
    services->presence = platform::make_system_presence_verifier(desktop::kPresenceAction);
    app.manage(services);
    app.open_main();
    Answer answer;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(desktop::dispatch_shell_command(app, {"confirm_presence", {{"reason", "Remove the device"}}, "main", "main"},
                                                answer.resolver()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    // The error text comes from the wait running out and shows that the command is still pending,
    // not that it failed.
    EXPECT_EQ(answer.wait(std::chrono::milliseconds(500)),
              webview::CommandResult(std::unexpected(std::string("no answer in time"))));
    // Hanging is switched off before the held calls are released, so that any later call is
    // answered at once. The action was allowed above, hence "verified".
    polkit->mock("SimulateHang", g_variant_new("(b)", FALSE));
    polkit->mock("ReleaseHangingCalls", nullptr);
    EXPECT_EQ(answer.wait(), webview::CommandResult(json("verified")));
}

}  // namespace
