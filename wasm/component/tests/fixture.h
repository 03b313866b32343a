// Component fixtures: component text in tests/fixtures, turned into binaries with jco.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace component_test {

// The binary of fixtures/<name>.wat. A ctest fixture converts them all before the tests run; run on its own,
// the test binary converts what it needs.
std::vector<uint8_t> fixture(const std::string& name);

// Every fixture's name (without .wat).
std::vector<std::string> fixture_names();

}  // namespace component_test
