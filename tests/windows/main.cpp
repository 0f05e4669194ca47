// Runs the Wine test cases whose names begin with the prefix given on the
// command line (all of them without one); fails when a case fails or when the
// prefix names no case.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/windows/check.h"

namespace korvid::wintest {
namespace {
int failures = 0;
const char* current_case = "";
}  // namespace

std::vector<test_case>& registry() {
    static std::vector<test_case> cases;
    return cases;
}

void record_failure(const char* file, int line, const std::string& what) {
    ++failures;
    std::fprintf(stderr, "%s:%d: FAILED in %s: %s\n", file, line, current_case, what.c_str());
}

int failure_count() { return failures; }

}  // namespace korvid::wintest

int main(int argc, char** argv) {
    using namespace korvid::wintest;
    std::string const prefix = argc > 1 ? argv[1] : "";
    int run = 0;
    int failed_cases = 0;
    for (const test_case& c : registry()) {
        if (c.name.compare(0, prefix.size(), prefix) != 0) continue;
        ++run;
        current_case = c.name.c_str();
        int const before = failure_count();
        try {
            c.body();
        } catch (const case_aborted&) {
            // reported by REQUIRE
        }
        bool const passed = failure_count() == before;
        if (!passed) ++failed_cases;
        std::printf("[%s] %s\n", passed ? "  OK  " : "FAILED", c.name.c_str());
    }
    if (run == 0) {
        std::fprintf(stderr, "no test case matches '%s'\n", prefix.c_str());
        return 1;
    }
    std::printf("%d case(s), %d failed\n", run, failed_cases);
    return failed_cases == 0 ? 0 : 1;
}
