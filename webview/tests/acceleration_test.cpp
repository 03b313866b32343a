/*
 * Checks how the acceleration policy combines a person's choice with the device names found in a
 * folder. Each folder is a real temporary directory built by a helper, so the result doesn't
 * depend on the graphics hardware of the machine running the test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "webview/acceleration.h"

namespace {

namespace fs = std::filesystem;

// A folder standing for /dev/dri with the given device names in it.
fs::path dri_with(std::initializer_list<const char*> names) {
    // The process id separates parallel runs and the counter separates calls within one run, so no
    // two fixtures share a folder.
    static int made = 0;
    fs::path dir = fs::temp_directory_path() / ("tovrin-dri-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    fs::remove_all(dir);
    fs::create_directories(dir / "by-path");
    // Empty regular files are enough here, since the cases differ only in which names exist.
    for (const char* n : names) std::ofstream(dir / n) << "";
    return dir;
}

TEST(Acceleration, SoftwareOnlyMachinesGetNeverAndThePersonsChoiceWins) {
    using webview::Acceleration;
    const fs::path gpu = dri_with({"card0", "renderD128"});
    const fs::path framebuffer_only = dri_with({"card0"});  // e.g. simpledrm: a screen, no GPU to draw with
    const fs::path empty = dri_with({});
    // Never created, so this covers a device folder that doesn't exist, as opposed to one without
    // devices.
    const fs::path missing = empty / "absent";
    struct Case {
        const char* choice;
        fs::path dri;
        Acceleration want;
    } cases[] = {
        {"", gpu, Acceleration::WebKitDefault},
        {"auto", gpu, Acceleration::WebKitDefault},
        {"", framebuffer_only, Acceleration::Never},
        {"", empty, Acceleration::Never},
        {"", missing, Acceleration::Never},
        {"never", gpu, Acceleration::Never},
        {"always", missing, Acceleration::Always},
        {"sometimes", framebuffer_only, Acceleration::Never},
        {"sometimes", gpu, Acceleration::WebKitDefault},
    };
    // An unknown choice such as "sometimes" must act like an unset one: Never with card0 alone,
    // WebKitDefault once renderD128 is there too.
    for (const auto& c : cases)
        EXPECT_EQ(webview::acceleration_policy(c.choice, c.dri), c.want) << "'" << c.choice << "' with " << c.dri;
    for (const auto& d : {gpu, framebuffer_only, empty}) fs::remove_all(d);
}

}  // namespace
