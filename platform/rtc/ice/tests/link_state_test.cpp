/*
 * Table-driven checks of derive_connection_state, which turns a LinkView (phase, how long the peer
 * has been silent, and how long ago consent was lost) plus IceSettings into a ConnectionState.
 * Each LinkCase names one view and the state expected from it under the default timeouts. A second
 * test shows that the thresholds are read from the settings passed in.
 */
#include <gtest/gtest.h>

#include "platform/rtc/ice/link_state.hpp"

using namespace platform::rtc::ice;
using namespace std::chrono_literals;

namespace {

// One row of the table; `name` also becomes the test's name through the generator lambda at the
// end of the instantiation.
struct LinkCase {
    const char* name;
    LinkView view;
    ConnectionState expected;
};

// Lets gtest print a failing row by its name rather than as raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds a view with no silence and no consent loss unless the caller gives them.
LinkView view(LinkPhase phase, std::chrono::nanoseconds silent = {},
              std::optional<std::chrono::nanoseconds> consent_lost = std::nullopt) {
    return LinkView{phase, silent, consent_lost};
}

// disconnected 5 s, failed 25 s
const IceSettings kSettings{};

class LinkStateDerivation : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkStateDerivation, Derives) {
    // Comparing the names makes a failure print readable strings such as "failed" instead of enum
    // numbers.
    EXPECT_EQ(name(derive_connection_state(GetParam().view, kSettings)), name(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Views, LinkStateDerivation,
    testing::Values(
        LinkCase{"WaitingForThePeer", view(LinkPhase::Idle), ConnectionState::New},
        LinkCase{"ChecksRunning", view(LinkPhase::Checking), ConnectionState::Checking},
        LinkCase{"WorkingPair", view(LinkPhase::Connected), ConnectionState::Connected},
        LinkCase{"NominationDone", view(LinkPhase::Completed), ConnectionState::Completed},
        LinkCase{"NoPairEverWorked", view(LinkPhase::ChecksFailed), ConnectionState::Failed},
        LinkCase{"SilenceBelowTheDisconnectedTimeout", view(LinkPhase::Completed, 4999ms),
                 ConnectionState::Completed},
        LinkCase{"SilenceAtTheDisconnectedTimeout", view(LinkPhase::Completed, 5s),
                 ConnectionState::Disconnected},
        LinkCase{"SilenceAtTheFailedTimeout", view(LinkPhase::Connected, 25s),
                 ConnectionState::Failed},
        LinkCase{"ConsentJustLost", view(LinkPhase::ConsentLost, 0s, 0s),
                 ConnectionState::Disconnected},
        // Consent loss stands for a peer already gone for the disconnected timeout: the failed
        // timeout is reached 20 s after it.
        LinkCase{"ConsentLostShortOfTheFailedTimeout", view(LinkPhase::ConsentLost, 0s, 19999ms),
                 ConnectionState::Disconnected},
        LinkCase{"ConsentLostReachingTheFailedTimeout", view(LinkPhase::ConsentLost, 0s, 20s),
                 ConnectionState::Failed},
        LinkCase{"LongerSilenceWinsOverRecentConsentLoss", view(LinkPhase::ConsentLost, 26s, 1s),
                 ConnectionState::Failed}),
    [](const auto& info) { return std::string(info.param.name); });

// With 100 ms and 300 ms timeouts, 150 ms of silence is past disconnected but short of failed.
// Consent lost 200 ms ago counts as 100 + 200 = 300 ms gone, which reaches failed.
TEST(LinkState, TimeoutsComeFromTheSettings) {
    IceSettings quick;
    quick.disconnected_timeout = 100ms;
    quick.failed_timeout = 300ms;
    EXPECT_EQ(derive_connection_state(view(LinkPhase::Connected, 150ms), quick),
              ConnectionState::Disconnected);
    EXPECT_EQ(derive_connection_state(view(LinkPhase::ConsentLost, 0s, 200ms), quick),
              ConnectionState::Failed);
}

}  // namespace
