#include "main/large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

namespace runner {
namespace {

#if defined(__linux__) && defined(__GLIBC__)

struct Range {
    uintptr_t lo, hi;
};

// The mappings advised for large pages (the "hg" flag of /proc/self/smaps).
std::vector<Range> large_page_areas() {
    std::vector<Range> out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Range current{0, 0};
    while (std::getline(smaps, line)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) current = {lo, hi};
        if (line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos) out.push_back(current);
    }
    return out;
}

bool inside(const std::vector<Range>& areas, const void* p) {
    auto at = reinterpret_cast<uintptr_t>(p);
    for (const Range& r : areas)
        if (at >= r.lo && at < r.hi) return true;
    return false;
}

// What a warm start allocates (many small blocks, a few large ones) lands past the small-page stretch, in
// the area advised for large pages. Run in a fresh process of its own, whose heap has not grown yet, as the
// runner's is when it sets this up.
TEST(LargePages, TheHeapsBlocksLieInTheAdvisedArea) {
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no large pages here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        if (!use_large_heap_pages(std::size_t{64} << 20)) std::_Exit(2);
        std::vector<std::unique_ptr<char[]>> small;
        for (int i = 0; i < 3000; ++i) small.push_back(std::make_unique<char[]>(1000));
        auto large = std::make_unique<char[]>(std::size_t{4} << 20);
        auto areas = large_page_areas();
        for (const auto& b : small)
            if (!inside(areas, b.get())) std::_Exit(3);
        if (!inside(areas, large.get()) || !inside(areas, large.get() + (std::size_t{4} << 20) - 1))
            std::_Exit(4);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// Once the start is done, the rest of the runner's life allocates as by default: a large block gets a mapping
// of its own (given back whole when freed, where in the heap its pages would stay resident), and the heap's
// free top is given back.
TEST(LargePages, AfterTheStartLargeBlocksLeaveTheHeap) {
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no large pages here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        if (!use_large_heap_pages(std::size_t{64} << 20)) std::_Exit(2);
        auto during = std::make_unique<char[]>(std::size_t{4} << 20);
        if (!inside(large_page_areas(), during.get())) std::_Exit(3);
        auto top = reinterpret_cast<uintptr_t>(sbrk(0));
        end_large_heap_pages();
        auto after = std::make_unique<char[]>(std::size_t{4} << 20);
        if (inside(large_page_areas(), after.get())) std::_Exit(4);
        if (reinterpret_cast<uintptr_t>(sbrk(0)) + (std::size_t{32} << 20) > top) std::_Exit(5);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace runner
