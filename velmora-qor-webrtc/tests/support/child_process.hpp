#pragma once
// Checks that need state a process has only once (its logger, for one) run in a child process:
// the test re-executed alone, which passes only when the checks in it raise no failure.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace velmora_qor_webrtc::testing {

// The child leaves with _Exit: the parent's static objects and exit handlers are not the child's
// to run.
template <class F>
void in_child_process(F body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace velmora_qor_webrtc::testing
