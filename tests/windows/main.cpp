// Runs the Wine tests that --gtest_filter selects (all of them without one);
// fails when a test fails, and when the filter selects no test, so that a
// CTest entry whose suite was renamed or removed does not pass unseen.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int const failed = RUN_ALL_TESTS();
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test matches the filter '%s'\n", GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    return failed;
}
