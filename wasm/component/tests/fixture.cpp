#include "fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace component_test {

namespace fs = std::filesystem;

std::vector<uint8_t> fixture(const std::string& name) {
    fs::path src = fs::path(COMPONENT_FIXTURES) / (name + ".wat");
    fs::path out = fs::path(COMPONENT_FIXTURE_OUT) / (name + ".wasm");
    // Converted on the build machine by the test fixture wasm_component_fixtures (jco), which CTest runs
    // first; the tests only read the binaries, wherever they run.
    if (!fs::exists(out) || fs::last_write_time(out) < fs::last_write_time(src)) {
        throw std::runtime_error(out.string() + " is missing or older than its source: convert the fixtures with "
                                 "`ctest -R wasm_component_fixtures` first");
    }
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(COMPONENT_FIXTURES))
        if (e.path().extension() == ".wat") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace component_test
