/*
 * Connects a controlling and a controlled peer over loopback, with trickled or all-at-once
 * candidates and, in some cases, extra remote candidates given to the controlled side first. It
 * then sends packets both ways and checks the selected pair's statistics, the gathering state and
 * the recorded states. A second test checks that the agent refuses a malformed candidate, an empty
 * ufrag, a TURN server without credentials and an unknown URL scheme, and that it refuses to
 * gather after close.
 */
#include "platform/rtc/ice/tests/ice_harness.hpp"

using namespace ice_test;

namespace {

// name labels both the instantiation and PrintTo's output.
struct ConnectCase {
    const char* name;
    Signalling signalling;
    // Given to the controlled side before the real candidates: must not hold anything up.
    std::vector<std::string> extra_remote;
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class AgentConnect : public testing::TestWithParam<ConnectCase> {};

TEST_P(AgentConnect, ConnectsAndCarriesPacketsBothWays) {
    REQUIRE_LOOPBACK_ONLY();
    PeerSet set;
    Peer& a = set.add("controlling", Role::Controlling);
    Peer& b = set.add("controlled", Role::Controlled);
    for (const auto& extra : GetParam().extra_remote) {
        EXPECT_TRUE(b.call([&](IceAgent& x) { return x.add_remote_candidate(extra); }));
    }
    signal(a, b, GetParam().signalling);
    ASSERT_TRUE(connected(a)) << "controlling side never connected";
    ASSERT_TRUE(connected(b)) << "controlled side never connected";

    EXPECT_TRUE(exchange(a, b, 100, 1200));
    EXPECT_TRUE(exchange(b, a, 100, 1200));
    EXPECT_TRUE(exchange(a, b, 3, 9000)) << "large datagrams";

    for (Peer* p : {&a, &b}) {
        auto stats = p->call([](IceAgent& x) { return x.stats(); });
        ASSERT_TRUE(stats.selected_pair) << p->name();
        EXPECT_EQ(stats.selected_pair->state, "succeeded");
        EXPECT_EQ(stats.selected_pair->local_type, CandidateType::Host);
        // These are lower bounds: each exchange of 100 packets of 1200 bytes is 120000 bytes, and
        // the large datagrams and any STUN traffic only add to the count.
        EXPECT_GE(stats.selected_pair->bytes_sent, 100u * 1200);
        EXPECT_GE(stats.selected_pair->bytes_received, 100u * 1200);
        EXPECT_FALSE(stats.selected_pair->current_round_trip_time);
        auto has_id = [](const std::vector<CandidateStats>& list, const std::string& id) {
            return std::any_of(list.begin(), list.end(), [&](auto& c) { return c.id == id; });
        };
        EXPECT_TRUE(has_id(stats.local_candidates, stats.selected_pair->local_candidate_id));
        EXPECT_TRUE(has_id(stats.remote_candidates, stats.selected_pair->remote_candidate_id));
        EXPECT_EQ(p->call([](IceAgent& x) { return x.gathering_state(); }),
                  GatheringState::Complete);
        auto states = p->states();
        ASSERT_FALSE(states.empty());
        // Only the first recorded state is pinned; the states after it are left unchecked.
        EXPECT_EQ(states.front(), ConnectionState::Checking) << p->name();
        // The message, and so front(), is evaluated only when the expectation fails, that is when
        // errors() is not empty.
        EXPECT_TRUE(p->errors().empty()) << p->errors().front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signalling, AgentConnect,
    testing::Values(ConnectCase{"Trickle", Signalling::Trickle, {}},
                    ConnectCase{"AllAfterGathering", Signalling::AfterGathering, {}},
                    ConnectCase{"TrickleAfterAnUnresolvableMdnsCandidate",
                                Signalling::Trickle,
                                {"candidate:9 1 UDP 2130706431 0f1e2d3c-4b5a.local 9 typ host"}},
                    ConnectCase{"AllAfterGatheringBesideIgnoredTcpAndRtcpCandidates",
                                Signalling::AfterGathering,
                                {"candidate:8 1 TCP 2105524479 127.0.0.1 9 typ host tcptype active",
                                 "candidate:7 2 UDP 2130706430 127.0.0.1 9 typ host"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentApi, RefusesWhatCannotWork) {
    REQUIRE_LOOPBACK_ONLY();
    PeerSet set;
    Peer& a = set.add("a", Role::Controlling);
    auto bad = a.call([](IceAgent& x) { return x.add_remote_candidate("candidate:1 1 UDP"); });
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("invalid candidate"), std::string::npos) << bad.error();
    // send goes through the peer rather than call, and must fail while no pair has been selected.
    EXPECT_FALSE(a.send({1, 2, 3})) << "nothing to send on before a pair works";
    auto creds = a.call([](IceAgent& x) { return x.set_remote_credentials({"", "pw"}); });
    EXPECT_FALSE(creds);
    auto config = a.call([](IceAgent& x) {
        // A turn: URL with an empty username and credential must be refused, with TURN named in
        // the error.
        return x.set_config(IceConfig{{IceServer{{"turn:h"}, "", ""}}});
    });
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().find("TURN"), std::string::npos);

    // create itself must fail on an unknown scheme, and its error must quote the URL as
    // configured.
    auto refused = IceAgent::create(set.runtime, set.runtime->make_strand(), {},
                                    IceConfig{{IceServer{{"ftp:h"}, "", ""}}}, Role::Controlled);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("ftp:h"), std::string::npos);

    a.close();
    EXPECT_EQ(a.call([](IceAgent& x) { return x.connection_state(); }), ConnectionState::Closed);
    // After close, the state must read Closed and a new gathering must be refused.
    EXPECT_FALSE(a.call([](IceAgent& x) { return x.gather(); }));
}

}  // namespace
