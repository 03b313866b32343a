// The nine commands, notifications, presence and sign-in links, on an application without a window system.
#include <gtest/gtest.h>

#include <fstream>

#include "commands.h"
#include "deep_links.h"
#include "fake_app.h"
#include "notifications.h"
#include "platform/json.h"
#include "presence.h"
#include "services.h"
#include "updates.h"

namespace {

using desktop_test::Answer;
using desktop_test::FakeApp;
using nlohmann::json;

// Sends one command through the real dispatcher and waits for its answer. A name the dispatcher
// declines becomes the error "not handled", so it cannot be mistaken for a command's own
// rejection.
webview::CommandResult call(FakeApp& app, const std::string& name, json args = json::object(),
                            std::string window = "main") {
    Answer a;
    bool handled = desktop::dispatch_shell_command(app, {name, std::move(args), window, window}, a.resolver());
    if (!handled) return std::unexpected("not handled");
    return a.wait();
}

// Puts a text on the error side, so that an expected rejection compares directly with what `call`
// returns.
webview::CommandResult rejected(std::string text) { return std::unexpected(std::move(text)); }

TEST(Commands, OnlyTheNineNamesAreHandled) {
    FakeApp app;
    // Near misses in letter case and a trailing blank, besides an empty and an unknown name: names
    // must match exactly, and declining is told by the return value instead of an answer.
    for (const char* name : {"Open_external", "UPDATE_STATUS", "no_such_command", "", "confirm_presence "}) {
        Answer a;
        EXPECT_FALSE(desktop::dispatch_shell_command(app, {name, json::object(), "main", "main"}, a.resolver()))
            << name;
    }
}

TEST(Commands, OpenExternalOpensOnlyHttpsAddresses) {
    FakeApp app;
    struct Case {
        json args;
        webview::CommandResult answer;
        bool opened;
    } cases[] = {
        {{{"url", "https://tovrin.net/help"}}, json(nullptr), true},
        {{{"url", "https://"}}, json(nullptr), true},
        {{{"url", "http://tovrin.net"}}, rejected("only https pages open in the browser"), false},
        {{{"url", "HTTPS://tovrin.net"}}, rejected("only https pages open in the browser"), false},
        {{{"url", "mailto:someone@tovrin.net"}}, rejected("only https pages open in the browser"), false},
        {{{"url", " https://tovrin.net"}}, rejected("only https pages open in the browser"), false},
        {json::object(),
         rejected("invalid args `url` for command `open_external`: command open_external missing required key url"),
         false},
        {{{"url", 5}},
         rejected("invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"),
         false},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the count below belongs to this call alone.
        app.opened.clear();
        EXPECT_EQ(call(app, "open_external", c.args), c.answer) << c.args;
        EXPECT_EQ(app.opened.size(), c.opened ? 1u : 0u) << c.args;
        if (c.opened) {
            EXPECT_EQ(app.opened[0], c.args["url"]);
        }
    }
    // The opener's own text must reach the page unchanged, from both commands that use it.
    app.opener_failure = "No application is registered as handling this file";
    EXPECT_EQ(call(app, "open_external", {{"url", "https://x"}}), rejected(*app.opener_failure));
    EXPECT_EQ(call(app, "open_notification_settings"), rejected(*app.opener_failure));
    app.opener_failure.reset();
    EXPECT_EQ(call(app, "open_notification_settings"), json(nullptr));
    EXPECT_EQ(app.opened.back(), "ms-settings:notifications");
}

TEST(Notifications, SwitchFileReadingRule) {
    // Notifications are on for nothing but an object whose `enabled` is the boolean true. A
    // missing file, broken JSON, another top-level type, the text "true" and the number 1 all read
    // as off; blanks around the object do no harm.
    struct Case {
        std::optional<std::string> content;
        bool enabled;
    } cases[] = {
        {std::nullopt, false},          {"{\"enabled\":true}", true},       {"{\"enabled\":false}", false},
        {"{\"enabled\":\"true\"}", false}, {"[true]", false},                {"", false},
        {"{\"enabled\":true", false},    {" {\"enabled\": true}\n", true}, {"{\"enabled\":1}", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop::notifications_enabled_in(c.content), c.enabled) << c.content.value_or("(no file)");
}

TEST(Notifications, EnableShowAndStatus) {
    // Declared before the application so that it is destroyed after it; the switch file is looked
    // for below this folder.
    desktop_test::TempHome home;
    FakeApp app;
    const json off = {{"canOpenSettings", true},
                      {"delivery", "while-open"},
                      {"detail", "Alerts arrive while Tovrin is running. System notification settings and Focus can "
                                 "silence them."},
                      {"enabled", false},
                      {"permission", "unknown"},
                      {"settingsLabel", "Open system settings"}};
    // The two states differ in this one field, so any other change in the answer shows up as a
    // failure.
    json on = off;
    on["enabled"] = true;
    EXPECT_EQ(call(app, "notification_status"), off);
    // The switch is tested before the kind.
    EXPECT_EQ(call(app, "show_notification", {{"kind", "test"}}), rejected("Enable notifications first."));
    EXPECT_EQ(call(app, "show_notification", {{"kind", "job"}}), rejected("Enable notifications first."));
    // The arguments are read before the switch is looked at: with notifications still off, the
    // complaint is about the missing key.
    EXPECT_EQ(call(app, "show_notification"),
              rejected("invalid args `kind` for command `show_notification`: command show_notification missing "
                       "required key kind"));

    const std::string file = home.dir + "/data/net.tovrin.desktop/notifications.json";
    // The second round shows that enabling twice succeeds again and leaves the same bytes, without
    // a second copy or a trailing newline.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(call(app, "enable_notifications"), on);
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, "{\"enabled\":true}");
    }
    EXPECT_EQ(call(app, "notification_status"), on);

    // Kinds are case-sensitive. "job" gave "Enable notifications first." above and now gets past
    // the switch, so the kind itself is refused.
    EXPECT_EQ(call(app, "show_notification", {{"kind", "Reply"}}), rejected("Unknown notification."));
    EXPECT_EQ(call(app, "show_notification", {{"kind", "job"}}), rejected("Unknown notification."));
    // Checked before the valid kinds are sent, to show that the refused ones displayed nothing.
    EXPECT_TRUE(app.shown.empty());
    // The order matters, since the checks below find each notification by its position.
    for (const char* kind : {"cloud-job", "reply", "test"})
        EXPECT_EQ(call(app, "show_notification", {{"kind", kind}}), json(nullptr)) << kind;
    ASSERT_EQ(app.shown.size(), 3u);
    EXPECT_EQ(app.shown[0].title, "A cloud job needs your approval");
    // The escaped bytes are the UTF-8 form of the arrow U+2192, written so that the result does
    // not depend on the source file's encoding.
    EXPECT_EQ(app.shown[0].body, "Open Tovrin \xE2\x86\x92 Settings \xE2\x86\x92 Cloud jobs to review it.");
    EXPECT_EQ(app.shown[0].data, "{\"kind\":\"cloud-job\"}");
    EXPECT_EQ(app.shown[1].title, "Tovrin");
    EXPECT_EQ(app.shown[1].body, "New replies or mentions");
    EXPECT_EQ(app.shown[2].title, "Tovrin notifications");
    EXPECT_EQ(app.shown[2].body, "Notifications are working on this device.");

    // A failing notifier turns the command into a rejection carrying the notifier's text, even
    // though switch and kind are fine.
    app.notifier_->fail_with = "The name org.freedesktop.Notifications was not provided by any .service files";
    EXPECT_EQ(call(app, "show_notification", {{"kind", "test"}}), rejected(*app.notifier_->fail_with));

    // A switch file that is not an object reads as off; enabling rewrites it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "[true]";
    EXPECT_EQ(call(app, "notification_status"), off);
}

TEST(Notifications, TapRoutesThePageAndBringsTheWindowForward) {
    // A kind that is not a string, or no extra data at all, leads to the same page as "cloud-job".
    struct Case {
        json extra;
        std::string script;
    } cases[] = {
        {{{"kind", "reply"}}, "location.hash = '#/inbox'"},
        {{{"kind", "test"}}, "location.hash = '#/settings/notifications'"},
        {{{"kind", "cloud-job"}}, "location.hash = '#/settings/jobs'"},
        {{{"kind", 3}}, "location.hash = '#/settings/jobs'"},
        {json(nullptr), "location.hash = '#/settings/jobs'"},
    };
    for (const auto& c : cases) {
        // A new application for each case, because the first tap has to arrive while no window
        // exists.
        FakeApp app;
        desktop::on_notification_action(app, {"tap", c.extra});  // no window yet: nothing, nothing queued
        app.open_main();
        desktop::on_notification_action(app, {"dismiss", c.extra});
        // One check for two things: the tap from before the window was not kept for later, and
        // "dismiss" does nothing.
        EXPECT_TRUE(app.fake_window("main")->calls.empty());
        app.fake_window("main")->failing = true;  // every step is still tried
        desktop::on_notification_action(app, {"tap", c.extra});
        // The page is routed first, then the window is shown, restored and focused, in this order.
        EXPECT_EQ(app.fake_window("main")->calls,
                  (std::vector<std::string>{"eval " + c.script, "show", "unminimize", "focus"}));
    }
}

// Stands in for the system's consent dialog: it gives preset answers and records each message. The
// number of messages tells whether the user would have been asked at all; the window handle and
// the stop tokens are ignored.
class ScriptedVerifier : public platform::PresenceVerifier {
  public:
    platform::Result<int> availability = platform::kConsentAvailable;
    platform::Result<int> verification = platform::kConsentVerified;
    std::vector<std::string> messages;
    platform::Result<int> check_availability(std::stop_token) override { return availability; }
    platform::Result<int> request_verification(const std::string& message, std::optional<unsigned long>,
                                               std::stop_token) override {
        messages.push_back(message);
        return verification;
    }
};

TEST(Presence, AnswersMapOntoTheCommand) {
    using R = std::expected<std::string, std::string>;
    const R unavailable = "unavailable";
    // Both stages of the question with the expected answer; `asked` is false where availability
    // alone must decide it. Codes outside the known ones, 17 and 7, count as "unavailable". A
    // failure of the availability check does too, whereas a failure of the verification is an
    // error with its text. A busy device is an error in either stage, so that the user is told to
    // try again.
    struct Case {
        platform::Result<int> availability, verification;
        R answer;
        bool asked;
    } cases[] = {
        {platform::kConsentAvailable, platform::kConsentVerified, "verified", true},
        {platform::fail("no polkit"), 0, unavailable, false},
        {platform::kConsentDeviceNotPresent, 0, unavailable, false},
        {platform::kConsentNotConfiguredForUser, 0, unavailable, false},
        {platform::kConsentDisabledByPolicy, 0, unavailable, false},
        {17, 0, unavailable, false},
        {platform::kConsentDeviceBusy, 0, std::unexpected("Windows Hello is busy. Try again in a moment."), false},
        {0, platform::kConsentVerificationDeviceNotPresent, unavailable, true},
        {0, platform::kConsentVerificationNotConfiguredForUser, unavailable, true},
        {0, platform::kConsentVerificationDisabledByPolicy, unavailable, true},
        {0, 7, unavailable, true},
        {0, platform::kConsentVerificationDeviceBusy, std::unexpected("Windows Hello is busy. Try again in a moment."), true},
        {0, platform::kConsentRetriesExhausted,
         std::unexpected("Windows Hello didn't recognise you. Try again, or use your PIN."), true},
        {0, platform::kConsentCanceled, std::unexpected("cancelled"), true},
        {0, platform::fail("Action is not registered"),
         std::unexpected("Windows Hello didn't answer: Action is not registered"), true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A new verifier for each case, so its message count starts at zero.
        ScriptedVerifier v;
        v.availability = cases[i].availability;
        v.verification = cases[i].verification;
        EXPECT_EQ(desktop::verify_presence_blocking(v, "Approve the new device", std::nullopt), cases[i].answer)
            << "case " << i;
        EXPECT_EQ(v.messages.size(), cases[i].asked ? 1u : 0u) << "case " << i;
    }
}

TEST(Presence, ReasonIsCutTo200Characters) {
    const std::string astral = "\xF0\x9F\x94\x91";  // one character outside the Basic Multilingual Plane
    std::string long_reason;
    // Alternates a two-byte and a one-byte character, so the first 200 characters take 100 * 2 +
    // 100 * 1 = 300 bytes. A cut counted in bytes would stop at 200.
    for (int i = 0; i < 250; ++i) long_reason += i % 2 ? "a" : "\xC3\xA9";
    EXPECT_EQ(desktop::cut_to_scalars(long_reason, 200), long_reason.substr(0, 300));
    EXPECT_EQ(desktop::cut_to_scalars(std::string(200, 'x'), 200), std::string(200, 'x'));
    std::string keys;
    for (int i = 0; i < 201; ++i) keys += astral;
    // Four bytes each, so 200 of the 201 characters make 800 bytes. Counting UTF-16 units, two for
    // each, would keep just 100 of them.
    EXPECT_EQ(desktop::cut_to_scalars(keys, 200), keys.substr(0, 800));
}

TEST(Presence, CommandReadsItsWindowAndReasonAndRunsOffTheUiThread) {
    FakeApp app;
    auto services = std::make_shared<desktop::Services>();
    auto verifier = std::make_shared<ScriptedVerifier>();
    // Cancelling gives an answer that a command rejected early cannot give, so "cancelled" below
    // proves that the verifier was reached.
    verifier->verification = platform::kConsentCanceled;
    services->presence = verifier;
    app.manage(services);
    // The reason is valid here, so the rejection is due to the missing window alone.
    EXPECT_EQ(call(app, "confirm_presence", {{"reason", "x"}}), rejected("current webview is not a WebviewWindow"));
    app.open_main();
    EXPECT_EQ(call(app, "confirm_presence"),
              rejected("invalid args `reason` for command `confirm_presence`: command confirm_presence missing "
                       "required key reason"));
    // Neither of the rejected calls may have put a question to the user.
    EXPECT_TRUE(verifier->messages.empty());
    EXPECT_EQ(call(app, "confirm_presence", {{"reason", std::string(250, 'r')}}), rejected("cancelled"));
    ASSERT_EQ(verifier->messages.size(), 1u);
    // The 250 characters sent arrive as 200: the command shortens the reason before the verifier
    // sees it.
    EXPECT_EQ(verifier->messages[0], std::string(200, 'r'));
}

TEST(DeepLinks, SignInLinksAndWhatTheyPost) {
    struct Case {
        const char* link;
        const char* identifier;
        // Without a value, the link is not a sign-in link for that application.
        std::optional<json> completion;
    } cases[] = {
        {"tovrin://auth/callback?code=c1&state=s1", "net.tovrin.desktop", json{{"code", "c1"}, {"state", "s1"}}},
        {"TOVRIN://auth/callback?code=c1&state=s1", "net.tovrin.desktop", json{{"code", "c1"}, {"state", "s1"}}},
        {"tovrin://auth/callback?code=c1", "net.tovrin.desktop", json{{"code", "c1"}, {"state", nullptr}}},
        {"tovrin://auth/callback", "net.tovrin.desktop", json{{"code", nullptr}, {"state", nullptr}}},
        {"tovrin://auth/callback?code=a&code=b&x=1&state", "net.tovrin.desktop", json{{"code", "b"}, {"state", ""}}},
        {"tovrin://auth/callback?code=a+b%2Bc%20d&state=%E2%86%92", "net.tovrin.desktop",
         json{{"code", "a b+c d"}, {"state", "\xE2\x86\x92"}}},
        {"tovrin://auth/callback/?code=c", "net.tovrin.desktop", std::nullopt},
        {"tovrin://auth/done?code=c", "net.tovrin.desktop", std::nullopt},
        {"tovrin://AUTH/callback?code=c", "net.tovrin.desktop", std::nullopt},
        {"tovrin:auth/callback?code=c", "net.tovrin.desktop", std::nullopt},
        {"tovrin-staging://auth/callback?code=c", "net.tovrin.desktop", std::nullopt},
        {"tovrinx://auth/callback?code=c", "net.tovrin.desktop", std::nullopt},
        {"tovrin-staging://auth/callback?code=c", "net.tovrin.desktop.staging", json{{"code", "c"}, {"state", nullptr}}},
        {"tovrin://auth/callback?code=c", "net.tovrin.desktop.staging", std::nullopt},
    };
    // The cases fix these rules: the scheme ignores letter case, but host and path must match
    // exactly, even to a trailing slash, and each identifier accepts its own scheme alone. Of two
    // codes the last wins, so "code=a&code=b" gives "b". A key without "=" gives "", an absent one
    // null. In "a+b%2Bc%20d" the plus is a blank and %2B a real plus: "a b+c d".
    for (const auto& c : cases) {
        auto url = platform::parse_url(c.link);
        ASSERT_TRUE(url) << c.link;
        EXPECT_EQ(desktop::sign_in_completion(*url, c.identifier), c.completion) << c.link << " on " << c.identifier;
    }
    // The whole script is compared, since the page runs it as it stands. The completion is
    // inserted as JSON text, which is also a valid JavaScript expression, and reloading comes last
    // so that the request has been answered by then.
    EXPECT_EQ(desktop::sign_in_script({{"code", "c1"}, {"state", "s1"}}),
              "(async () => { const e = window.__TOVRIN__; const r = await fetch(e.base + '/auth/complete', { "
              "method: 'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer ' + e.token "
              "}, body: JSON.stringify({\"code\":\"c1\",\"state\":\"s1\"}) }); location.hash = '#/settings'; if "
              "(!r.ok) console.error(await r.text()); location.reload(); })()");
}

TEST(DeepLinks, RoutedIntoTheWindowOrKeptUntilItExists) {
    FakeApp app;
    auto server = std::make_shared<desktop::Server>();
    app.manage(server);
    // Must be registered before the first `emit`, which otherwise would reach nobody.
    app.listen("deep-link://new-url", desktop::on_deep_link_event);
    // Before the window: kept, in order; foreign links are not kept.
    app.emit("deep-link://new-url", R"(["tovrin://auth/callback?code=1","https://x/auth/callback","tovrin://auth/callback?code=2"])");
    // Two of the three links remain; the second one kept has code=2, so the foreign link between
    // them left no gap.
    ASSERT_EQ(server->links.size(), 2u);
    EXPECT_EQ(server->links[1].query, "code=2");
    // A payload with one bad element, or that is not an array of strings, routes nothing.
    for (const char* bad : {R"(["tovrin://auth/callback?code=3","not a url"])", R"(["tovrin://auth/callback?code=3",5])",
                            R"({"url":"tovrin://auth/callback"})", R"(["tovrin://auth/callback?code=3"] x)", "["})
        app.emit("deep-link://new-url", bad);
    // Still two: the good link with code=3 in some of these payloads was dropped along with the
    // bad part, so a payload counts as a whole or not at all.
    EXPECT_EQ(server->links.size(), 2u);

    app.open_main();
    app.emit("deep-link://new-url", R"(["tovrin://auth/callback?code=c1&state=s1"])");
    auto& calls = app.fake_window("main")->calls;
    // With a window the link runs at once as a script, and the window is then restored and
    // focused.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "eval " + desktop::sign_in_script({{"code", "c1"}, {"state", "s1"}}));
    EXPECT_EQ(calls[1], "unminimize");
    EXPECT_EQ(calls[2], "focus");
    // The new link was not added to those kept, or it would be handled a second time.
    EXPECT_EQ(server->links.size(), 2u);
}

TEST(DeepLinks, SecondLaunchHandsOverOneLinkAndBringsTheWindowForward) {
    FakeApp app;
    app.manage(std::make_shared<desktop::Server>());
    app.listen("deep-link://new-url", desktop::on_deep_link_event);
    app.open_main();
    auto& calls = app.fake_window("main")->calls;
    // None of these hands over a link: there is no argument, one too many, a foreign scheme or an
    // option. A link counts when it is the single argument after the program's path. The window
    // still comes forward each time.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"/usr/bin/tovrin-desktop"},
             {"/usr/bin/tovrin-desktop", "tovrin://auth/callback?code=a", "extra"},
             {"/usr/bin/tovrin-desktop", "https://auth/callback?code=a"},
             {"/usr/bin/tovrin-desktop", "--verbose"}}) {
        calls.clear();
        desktop::on_second_instance(app, args, "/");
        EXPECT_EQ(calls, (std::vector<std::string>{"unminimize", "focus"})) << args.size();
    }
    EXPECT_TRUE(app.emitted.empty());
    calls.clear();
    desktop::on_second_instance(app, {"/usr/bin/tovrin-desktop", "Tovrin://auth/callback?code=a"}, "/");
    ASSERT_EQ(app.emitted.size(), 1u);
    // The scheme is recognised in any letter case, but the link is passed on as it was typed,
    // wrapped in a one-element array like any other deep-link payload.
    EXPECT_EQ(app.emitted[0].second, R"(["Tovrin://auth/callback?code=a"])");
    // The link is also remembered as the current one, besides being sent as an event.
    EXPECT_EQ(app.deep_link()->current_links, std::vector<std::string>{"Tovrin://auth/callback?code=a"});
    ASSERT_EQ(calls.size(), 5u);  // routed (eval, unminimize, focus), then brought forward
    EXPECT_TRUE(calls[0].starts_with("eval "));
}

TEST(Updates, RestartWithoutDownloadKeepsTheStatus) {
    FakeApp app;
    // Managed without starting the loop, so nothing but the command under test can change the
    // state.
    auto updates = std::make_shared<desktop::Updates>();
    app.manage(updates);
    EXPECT_EQ(call(app, "restart_to_update"), rejected("No update has been downloaded."));
    // Asked after the rejected restart, to show that it left no error behind: the state is still
    // "idle", which stands for the empty status of a fresh object.
    auto status = call(app, "update_status");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (json{{"checkedAt", nullptr}, {"current", "0.1.17"}, {"downloaded", 0}, {"error", nullptr},
                             {"notes", nullptr}, {"state", "idle"}, {"total", nullptr}, {"version", nullptr}}));
    // Comparing JSON values ignores how they are written, so this pins the text itself: sorted
    // keys, no blanks and explicit nulls.
    EXPECT_EQ(platform::json::write(*status),
              R"({"checkedAt":null,"current":"0.1.17","downloaded":0,"error":null,"notes":null,"state":"idle","total":null,"version":null})");
}

}  // namespace
