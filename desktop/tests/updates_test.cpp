// The update service against a real HTTPS release service on 127.0.0.1, with a certificate authority and a
// minisign key made for the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "commands.h"
#include "fake_app.h"
#include "release_service.h"
#include "services.h"
#include "updates.h"

namespace {

using desktop_test::ReleaseService;
using nlohmann::json;

// One release service is shared by the whole suite, while googletest builds a new fixture, and so
// a new `updates`, for each test. Published files and the request log therefore carry over: a test
// publishes what it needs and counts requests relative to the log it found.
class UpdateService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service = new ReleaseService(); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }

    // Describes an installed 0.1.17 that asks the test service; without endpoints it uses the
    // manifest that publish() writes. The service's own key and authority are passed in because
    // both are made for the test.
    desktop::UpdateSource source(std::vector<std::string> endpoints = {}) {
        if (endpoints.empty()) endpoints = {service->base + "/latest.json"};
        return {"net.tovrin.desktop", "0.1.17", {endpoints, service->pubkey, "passive", service->ca_file()}};
    }
    json status() { return desktop::update_status(updates, "0.1.17"); }
    // Publishes release `version` whose installer is `installer`, signed unless a signature is given.
    void publish(const std::string& version, const std::string& notes, const std::string& path = "/pkg",
                 std::optional<std::string> signature = std::nullopt) {
        // The file goes in first because sign() is given its name, not its bytes. `path` changes
        // only the download address in the manifest, which lets a test point at a missing or
        // chunked download. value_or evaluates its argument even when a signature is given, so
        // "pkg" must exist in either case.
        service->put("pkg", installer);
        service->publish(version, notes, path, signature.value_or(service->sign("pkg")));
    }

    static inline ReleaseService* service = nullptr;
    desktop::Updates updates;
    std::string installer = std::string(300000, 'i');
};

// Versions are ordered as semantic versions: 0.0.99 is lower because the minor number decides
// before the patch, 0.1.17-beta.1 comes before 0.1.17, and build metadata does not make
// 0.1.17+build.5 higher. The check still records its time, but reports no version or notes.
TEST_F(UpdateService, OnlyAHigherVersionIsAnUpdate) {
    for (const char* version : {"0.1.17", "0.1.16", "0.0.99", "0.1.17-beta.1", "0.1.17+build.5"}) {
        // A state of its own for each version keeps one run's outcome from affecting the next.
        desktop::Updates fresh;
        publish(version, "Fixes");
        desktop::check_and_download(source(), fresh);
        auto s = desktop::update_status(fresh, "0.1.17");
        EXPECT_EQ(s["state"], "upToDate") << version;
        EXPECT_EQ(s["version"], nullptr) << version;
        EXPECT_EQ(s["notes"], nullptr) << version;
        EXPECT_EQ(s["error"], nullptr) << version;
        EXPECT_TRUE(s["checkedAt"].is_number_unsigned()) << version;
        EXPECT_FALSE(fresh.pending) << version;
    }
}

TEST_F(UpdateService, DownloadsAndKeepsANewerReleaseInMemory) {
    // Before any check the status already has all its keys, with null for what is not known yet.
    EXPECT_EQ(status(), (json{{"checkedAt", nullptr}, {"current", "0.1.17"}, {"downloaded", 0}, {"error", nullptr},
                              {"notes", nullptr}, {"state", "idle"}, {"total", nullptr}, {"version", nullptr}}));
    publish("0.1.18", "");
    desktop::check_and_download(source(), updates);
    auto s = status();
    EXPECT_EQ(s["state"], "ready");
    EXPECT_EQ(s["version"], "0.1.18");
    EXPECT_EQ(s["notes"], nullptr) << "empty notes read as none";
    EXPECT_EQ(s["downloaded"], installer.size());
    EXPECT_EQ(s["total"], installer.size());
    ASSERT_TRUE(updates.pending);
    EXPECT_EQ(std::string(updates.pending->bytes.begin(), updates.pending->bytes.end()), installer);
    EXPECT_NE(service->requests().find("GET /pkg accept=application/octet-stream"), std::string::npos);

    // A waiting update is left alone by later runs.
    publish("0.1.19", "Newer still");
    desktop::check_and_download(source(), updates);
    // The whole status is compared, so the second run may not even move checkedAt or mention
    // 0.1.19.
    EXPECT_EQ(status(), s);
}

// When the response gives no length, total stays null even after the download is complete, and
// downloaded still reaches the installer's 300000 bytes.
TEST_F(UpdateService, ADownloadWithoutLengthCountsItsBytes) {
    publish("0.2.0", "Notes", "/chunked/pkg");
    desktop::check_and_download(source(), updates);
    auto s = status();
    EXPECT_EQ(s["state"], "ready");
    EXPECT_EQ(s["notes"], "Notes");
    EXPECT_EQ(s["total"], nullptr);
    EXPECT_EQ(s["downloaded"], installer.size());
}

// The three cases fail at successive steps: fetching the file, reading the signature, and matching
// it to the bytes. All happen after the manifest was read, which is why the version is known.
TEST_F(UpdateService, FailuresLeaveTheErrorAndNothingPending) {
    struct Case {
        std::string path;
        std::optional<std::string> signature;
        std::string error;
    } cases[] = {
        {"/missing", std::nullopt, "`Download request failed with status: 404 Not Found`"},
        {"/pkg", "bm90IGEgc2lnbmF0dXJl", "the update's signature is not a minisign signature"},
        {"/pkg", std::nullopt, "the update's signature does not match the update key"},
    };
    service->put("other", "other bytes");
    // Filled in here because the signature has to be made by the running service. It is a real
    // signature by the right key over other bytes; left empty, publish() would sign the installer
    // properly and the case would succeed.
    cases[2].signature = service->sign("other");
    for (const auto& c : cases) {
        desktop::Updates fresh;
        publish("0.1.18", "n", c.path, c.signature);
        desktop::check_and_download(source(), fresh);
        auto s = desktop::update_status(fresh, "0.1.17");
        EXPECT_EQ(s["state"], "error") << c.path;
        EXPECT_EQ(s["version"], "0.1.18") << "the found version stays";
        EXPECT_EQ(s["error"], c.error);
        EXPECT_FALSE(fresh.pending);
        // A flag left set would make later checks believe that a run is still under way.
        EXPECT_FALSE(fresh.busy);
    }
}

TEST_F(UpdateService, TheReleaseServiceIsTrustedOnlyThroughTheConfiguredAuthority) {
    publish("0.1.18", "n");
    auto untrusted = source();
    untrusted.updater.ca_file.clear();  // the system's store does not know the test authority
    desktop::check_and_download(untrusted, updates);
    auto s = status();
    EXPECT_EQ(s["state"], "error");
    // Only one word is looked for, so the rest of the message may vary.
    EXPECT_NE(s["error"].get<std::string>().find("certificate"), std::string::npos) << s["error"];
}

TEST_F(UpdateService, LaterEndpointsAreAskedWhenEarlierOnesFail) {
    publish("0.1.18", "n");
    // The first address has no manifest. Its failure must not remain as the error once the second
    // one answers.
    desktop::check_and_download(source({service->base + "/nothing.json", service->base + "/latest.json"}), updates);
    EXPECT_EQ(status()["state"], "ready");
}

TEST_F(UpdateService, StagingNeverFetches) {
    publish("0.1.18", "n");
    // The log is text, so its length grows with any request, including one that fails.
    auto before = service->requests().size();
    auto staging = source();
    staging.identifier = "net.tovrin.desktop.staging";
    for (int i = 0; i < 3; ++i) desktop::check_and_download(staging, updates);
    EXPECT_EQ(status()["state"], "idle");
    EXPECT_EQ(status()["checkedAt"], nullptr);
    EXPECT_EQ(service->requests().size(), before);
}

// The slow address holds the first run in "checking" long enough for the second command to arrive
// during it.
TEST_F(UpdateService, TwoChecksAtOnceMakeOneRun) {
    desktop_test::FakeApp app;
    app.updater_settings() = source({service->base + "/slow/latest.json"}).updater;
    // The test keeps its own pointer to the state that the app manages, so it can watch the run
    // that the command started.
    auto updates_state = std::make_shared<desktop::Updates>();
    app.manage(updates_state);
    app.manage(std::make_shared<desktop::Services>());
    publish("0.1.18", "n");
    auto before = service->requests();
    desktop_test::Answer first, second;
    ASSERT_TRUE(desktop::dispatch_shell_command(app, {"check_for_update", json::object(), "main", "main"}, first.resolver()));
    // The second command may go out only once the first run has visibly begun; sent earlier, it
    // could itself become the run.
    while (desktop::update_status(*updates_state, "0.1.17")["state"] != "checking")
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(desktop::dispatch_shell_command(app, {"check_for_update", json::object(), "main", "main"}, second.resolver()));
    auto second_answer = second.wait();
    ASSERT_TRUE(second_answer);
    EXPECT_EQ((*second_answer)["state"], "checking") << "the second call reports the run under way";
    auto first_answer = first.wait();
    ASSERT_TRUE(first_answer);
    EXPECT_EQ((*first_answer)["state"], "ready");
    // Cuts off what earlier tests logged. Each request is one line, so a second run would show as
    // extra line ends.
    auto after = service->requests().substr(before.size());
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;  // one manifest, one download
}

// A failed installation drops the downloaded update: the status turns to error, and another
// restart_to_update finds nothing to install.
TEST_F(UpdateService, AFailedInstallationUsesTheDownloadUp) {
    desktop_test::FakeApp app;
    app.updater_settings() = source().updater;
    auto updates_state = std::make_shared<desktop::Updates>();
    app.manage(updates_state);
    publish("0.1.18", "n");
    desktop::check_and_download(source(), *updates_state);
    ASSERT_TRUE(updates_state->pending);
    const char* old_tmp = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the text that getenv returned.
    std::string saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", "/nonexistent/tovrin-test", 1);  // the installer cannot be written
    desktop_test::Answer a;
    desktop::dispatch_shell_command(app, {"restart_to_update", json::object(), "main", "main"}, a.resolver());
    auto answer = a.wait();
    // Restored only after the answer has arrived, since the installation needs the bad folder
    // until then, and before the ASSERT, which would leave the test with TMPDIR still changed.
    if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "couldn't write the installer");
    auto s = desktop::update_status(*updates_state, "0.1.17");
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["error"], "couldn't write the installer");
    desktop_test::Answer again;
    desktop::dispatch_shell_command(app, {"restart_to_update", json::object(), "main", "main"}, again.resolver());
    EXPECT_EQ(again.wait(), webview::CommandResult(std::unexpected(std::string("No update has been downloaded."))));
}

// Uses the updater directly so that its two exit hooks can be replaced. The installer is a shell
// script that reports how it was started.
TEST_F(UpdateService, InstallationStopsTheServerThenStartsTheInstallerAlone) {
    std::string record = service->dir + "/installer-ran";
    // The script notes the octal modes of itself and its folder, then its arguments. It writes to
    // a temporary name and renames it at the end, so the record is complete as soon as it exists.
    std::string script = "#!/bin/sh\nstat -c %a \"$0\" \"$(dirname \"$0\")\" > " + record + ".tmp\necho \"$@\" >> " +
                         record + ".tmp\nmv " + record + ".tmp " + record + "\n";
    service->put("pkg", script);
    // The fixture's publish() would replace the script with its own installer bytes.
    service->publish("0.1.18", "", "/pkg", service->sign("pkg"));
    desktop::UpdateSource src = source();
    std::vector<std::string> order;
    auto settings = webview::Updater::settings_from(src.updater, *webview::parse_semantic_version("0.1.17"));
    // Notes "late" if the installer has already left its record when the hook runs. end_program
    // only notes its call, because really ending the program would end the test.
    settings.before_exit = [&] { order.push_back(std::filesystem::exists(record) ? "late" : "hook"); };
    settings.end_program = [&] { order.push_back("end"); };
    auto updater = webview::Updater::build(settings);
    ASSERT_TRUE(updater) << updater.error().message;
    auto release = updater->check();
    // Two layers: the check succeeded, and it found a newer release.
    ASSERT_TRUE(release && *release);
    auto bytes = updater->download(**release, nullptr);
    ASSERT_TRUE(bytes) << bytes.error().message;
    // Bytes changed after the download are refused before anything runs.
    auto tampered = *bytes;
    // Flipping one bit keeps the size, so only a fresh signature check during install can notice
    // it.
    tampered.back() ^= 1;
    EXPECT_FALSE(updater->install(**release, tampered));
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(updater->install(**release, *bytes));
    EXPECT_EQ(order, (std::vector<std::string>{"hook", "end"}));
    // The installer runs on its own, so its record is awaited for up to 100 × 50 ms, or 5 seconds.
    for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Script and folder are open to their owner alone, and the configured "passive" mode arrives
    // as the only argument.
    EXPECT_EQ(desktop_test::read_whole(record), "700\n700\n--passive\n");
}

}  // namespace
