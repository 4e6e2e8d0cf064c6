// The test TURN server's own failure report: a test that cannot start coturn must be able to say
// why, so the log its reason points at has to outlive the failed start.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test-support/coturn.hpp"

namespace {

TEST(TestCoturn, FailedStartKeepsItsLogAndQuotesItsEnd) {
    std::string why;
    auto turn = test_support::Coturn::start(&why, {"--no-such-option"});
    if (why.find("not installed") != std::string::npos) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(turn, nullptr);
    EXPECT_NE(why.find("turnserver exited at start; see /tmp/ice-coturn-"), std::string::npos)
        << why;
    const size_t at = why.find("/tmp/ice-coturn-");
    const std::string log = why.substr(at, why.find(", which ends with:") - at);
    ASSERT_TRUE(std::filesystem::exists(log)) << why;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("unrecognized option '--no-such-option'"), std::string::npos)
        << text.str();
    // The quoted end is the log's own last lines.
    EXPECT_NE(why.find("which ends with:\n  "), std::string::npos) << why;
    std::filesystem::remove_all(std::filesystem::path(log).parent_path());
}

}  // namespace
