/*
 * Checks which settings program is started for the notification settings address, without needing
 * a real desktop. Each case fills a temporary folder with small scripts named like the settings
 * programs, makes that folder the whole PATH, and names a desktop. A started script writes its
 * name and arguments to a record, which the test then waits for.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.h"
#include "platform/url_opener.h"

namespace {

namespace fs = std::filesystem;

// Tries 200 times, 20 ms apart, so about 4 seconds, then gives an empty string. A file the shell
// has created but not yet filled yields no line and is tried again.
std::string read_when_written(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(path);
        std::string line;
        if (in && std::getline(in, line)) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

TEST(NotificationSettings, OpenTheDesktopsSettingsProgramOrFailWhenNoneIsInstalled) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        const char* desktop;
        const char* started;  // what the settings program was started as, or null when the opening fails
    };
    // Both programs are installed in the second and third cases, so only the desktop's name can
    // decide between them.
    const Case cases[] = {
        {"nothing installed", {}, "GNOME", nullptr},
        {"GNOME's settings",
         {"gnome-control-center", "systemsettings"},
         "GNOME",
         "gnome-control-center notifications"},
        {"KDE's settings",
         {"gnome-control-center", "systemsettings"},
         "KDE",
         "systemsettings kcm_notifications"},
        {"the other desktop's settings when the own are missing",
         {"systemsettings"},
         "GNOME",
         "systemsettings kcm_notifications"},
    };
    EnvGuard path("PATH"), desktop("XDG_CURRENT_DESKTOP");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdtemp writes the folder's name into this array, so each case needs a new, writable
        // template.
        char templ[] = "/tmp/tovrin-settings-XXXXXX";
        const std::string dir = ::mkdtemp(templ);
        const std::string record = dir + "/started";
        for (const auto& program : c.installed) {
            std::ofstream(dir + "/" + program) << "#!/bin/sh\necho \"${0##*/} $*\" > " << record << "\n";
            ::chmod((dir + "/" + program).c_str(), 0755);
        }
        ::setenv("PATH", dir.c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        auto opened = platform::open_url("ms-settings:notifications");
        if (c.started) {
            ASSERT_TRUE(opened) << opened.error().message;
            EXPECT_EQ(read_when_written(record), c.started);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message,
                      "No settings program is installed to open the notification settings. \"Open system "
                      "settings\" needs GNOME Settings (gnome-control-center) or KDE System Settings "
                      "(systemsettings).");
        }
        fs::remove_all(dir);
    }
}

}  // namespace
