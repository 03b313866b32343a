#include "fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace component_test {

namespace fs = std::filesystem;

std::vector<uint8_t> fixture(const std::string& name) {
    fs::path src = fs::path(COMPONENT_FIXTURES) / (name + ".wat");
    fs::path out = fs::path(COMPONENT_FIXTURE_OUT) / (name + ".wasm");
    if (!fs::exists(out) || fs::last_write_time(out) < fs::last_write_time(src)) {
        fs::create_directories(out.parent_path());
        std::string cmd =
            std::string("'") + TOVRIN_JCO + "' parse '" + src.string() + "' -o '" + out.string() + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("jco could not convert " + src.string());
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
