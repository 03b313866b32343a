// An application without a window system: windows that record what is done to them, an opener and a
// notifier that record what they are asked, and answers that can be waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/notifications.h"
#include "webview/app.h"

namespace desktop_test {

// Each operation that returns a Result goes through record(), so calls holds them in the order
// they were made; label() and has_webview() leave no trace there.
class FakeWindow : public webview::Window {
  public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    // The entry is the verb, a space and the unchanged script: eval("x()") leaves "eval x()".
    platform::Result<void> eval(const std::string& script) override { return record("eval " + script); }
    platform::Result<void> set_init_script(const std::string& script) override {
        return record("init script " + script);
    }
    platform::Result<void> show() override { return record("show"); }
    platform::Result<void> unminimize() override { return record("unminimize"); }
    platform::Result<void> set_focus() override { return record("focus"); }
    bool has_webview() const override { return webview_; }

    std::vector<std::string> calls;
    bool webview_ = true;
    bool failing = false;  // every operation fails, and is still recorded

  private:
    // Pushes before it looks at failing, so a test can tell an operation that was tried and failed
    // from one that was not tried.
    platform::Result<void> record(std::string what) {
        calls.push_back(std::move(what));
        if (failing) return platform::fail("the window is gone");
        return {};
    }
    std::string label_;
};

struct Shown {
    std::string title, body, data;
};

// Writes into a vector owned elsewhere, so the entries stay readable after the notifier is gone;
// the vector must outlive the last show().
class FakeNotifier : public platform::Notifier {
  public:
    explicit FakeNotifier(std::vector<Shown>* log) : log_(log) {}
    platform::Result<void> show(const std::string& title, const std::string& body,
                                const std::string& data) override {
        // The failure check comes before the push, unlike FakeWindow::record(): a notification
        // that failed is not in the log.
        if (fail_with) return platform::fail(*fail_with);
        log_->push_back({title, body, data});
        return {};
    }
    std::optional<std::string> fail_with;

  private:
    std::vector<Shown>* log_;
};

// The constructor fills the components inherited from webview::App. The opener captures this and
// the notifier holds the address of shown, so the object must stay where it was constructed.
class FakeApp : public webview::App {
  public:
    explicit FakeApp(std::string identifier = "net.tovrin.desktop") {
        context_.identifier = std::move(identifier);
        context_.product_name = "Tovrin";
        context_.version = "0.1.17";
        deep_link_ = webview::DeepLinkComponent{{"tovrin"}, {}};
        webview::UrlOpenerComponent opener;
        opener.open = [this](const std::string& url) -> platform::Result<void> {
            // Recorded before the failure is returned, so opened also lists URLs whose opening
            // failed.
            opened.push_back(url);
            if (opener_failure) return platform::fail(*opener_failure);
            return {};
        };
        url_opener_ = opener;
        auto notifier = std::make_unique<FakeNotifier>(&shown);
        // Taken before ownership moves into the component, so that a test can still set fail_with
        // afterwards.
        notifier_ = notifier.get();
        notification_.emplace(std::move(notifier));
        updater_ = webview::UpdaterComponent{};
    }

    platform::Result<webview::Window*> build_window(const webview::WindowOptions& o) override {
        // The map owns the window. Building a second one under the same label destroys the first,
        // and pointers to it dangle.
        auto& w = windows_[o.label];
        w = std::make_unique<FakeWindow>(o.label);
        return w.get();
    }
    webview::Window* window(const std::string& label) override {
        // find() rather than operator[], so that asking for an unknown label gives null and adds
        // no empty entry.
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }
    // The downcast holds because build_window() is what fills windows_, and it stores FakeWindow
    // objects. Null stays null.
    FakeWindow* fake_window(const std::string& label) { return static_cast<FakeWindow*>(window(label)); }
    void open_main() {
        webview::WindowOptions o;
        o.label = "main";
        (void)build_window(o);
    }
    void exit(int) override {}
    void listen(const std::string& event, webview::EventListener l) override {
        listeners_[event].push_back(l);
    }
    void emit(const std::string& event, const std::string& payload) override {
        // Recorded before the listeners run, so an event that a listener emits in turn comes after
        // this one.
        emitted.emplace_back(event, payload);
        // Runs on the caller's thread in order of registration. A listener must not add another
        // for the same event, as that could reallocate the vector being walked.
        for (auto& l : listeners_[event]) l(*this, payload);
    }
    // There is no event loop: the task has finished when post() returns, so a caller must not hold
    // a lock that the task takes.
    void post(std::function<void(webview::App&)> task) override { task(*this); }
    int run(webview::RunEventHandler) override { return 0; }
    webview::UpdaterComponent& updater_settings() { return *updater_; }

    std::vector<std::string> opened;
    std::optional<std::string> opener_failure;
    std::vector<Shown> shown;
    FakeNotifier* notifier_ = nullptr;
    std::vector<std::pair<std::string, std::string>> emitted;

  private:
    std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
    std::map<std::string, std::vector<webview::EventListener>> listeners_;
};

// The answer of one call, filled by its resolver from any thread.
struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<webview::CommandResult> result;

    webview::Resolver resolver() {
        // The callback captures this, so the Answer must outlive the call it was given to, even
        // one that resolves after wait() has given up.
        return webview::Resolver([this](webview::CommandResult r) {
            std::lock_guard lock(m);
            result = std::move(r);
            // Notified with the mutex still held, so the waiter can't return and destroy cv while
            // notify_all() is using it.
            cv.notify_all();
        });
    }
    webview::CommandResult wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m);
        // The predicate is tested before sleeping, so an answer that came before wait() is
        // returned at once. A timeout is an ordinary error result; a test that expects a failure
        // should compare the text.
        if (!cv.wait_for(lock, limit, [&] { return result.has_value(); }))
            return std::unexpected(std::string("no answer in time"));
        // Copied, not moved, so a second wait() gives the same answer.
        return *result;
    }
};

// A fresh HOME and XDG data folder for the process, removed afterwards.
struct TempHome {
    std::string dir;
    // Code under test must read the variables after this has run. The data folder is named but not
    // created.
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tovrin-desktop-test-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        // The error_code overload doesn't report a failed removal by throwing, which would end the
        // process from a destructor.
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace desktop_test
