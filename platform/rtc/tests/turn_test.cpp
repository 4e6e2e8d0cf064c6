// Peer connections that may use relayed candidates only, through coturn on loopback, over each
// transport to the server: they connect over a relayed pair that carries messages byte for byte
// both ways and stays up while idle; a wrong TURN credential ends failed with a TURN error.
#include <fmt/format.h>

#include <thread>

#include "test-support/bytes.hpp"
#include "test-support/coturn.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/turn_transports.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

// Both the plain and the TLS ports are passed; turn_url picks the one `via` calls for.
std::string url_for(TurnVia via, const Coturn& turn) {
    return turn_url(via, turn.port(), turn.tls_port());
}

// A linear search by id; the pointer is null when the id is absent and stays valid only while
// `all` is unchanged.
const IceCandidateStats* find(const std::vector<IceCandidateStats>& all, const std::string& id) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.id == id; });
    return it == all.end() ? nullptr : &*it;
}

bool same_bytes(const DataChannelMessage& m, const std::vector<uint8_t>& expected) {
    // The size check comes before std::equal, which reads `expected.size()` bytes from `m.data`
    // without bounds checks.
    return m.binary && m.data.size() == expected.size() &&
           std::equal(expected.begin(), expected.end(), m.data.data());
}

class RelayOnly : public testing::TestWithParam<TurnCase> {
  protected:
    void SetUp() override {
        // A fresh coturn is started for each test, and `why` carries the reason when it fails to
        // start.
        REQUIRE_LOOPBACK_ONLY();
        std::string why;
        turn_ = Coturn::start(&why);
        ASSERT_TRUE(turn_) << why;
    }
    // Short liveness timers, so that an idle relayed link is put to the test quickly.
    SettingEngine settings() const {
        SettingEngine s;
        // A disconnected timeout of 1000 ms, a failed timeout of 3000 ms and a 200 ms liveness
        // tick.
        s.set_ice_timeouts(1000ms, 3000ms, 200ms);
        // Over the TLS transports the client checks coturn's certificate against this file.
        s.set_turn_tls_ca_file(turn_->certificate_file());
        return s;
    }
    RtcConfiguration relay_only(const std::string& credential) const {
        RtcConfiguration c;
        // With the relay policy only relayed candidates may be gathered, which the loop over the
        // local candidates checks.
        c.ice_transport_policy = IceTransportPolicy::Relay;
        // The tests pass "p" as the credential coturn accepts and "wrong" for one it refuses.
        c.ice_servers = {IceServer{{url_for(GetParam().via, *turn_)}, "u", credential}};
        return c;
    }

    std::unique_ptr<Coturn> turn_;
};

TEST_P(RelayOnly, ConnectsOverARelayedPairThatCarriesMessagesBothWaysAndStaysUpIdle) {
    PeerFixture f(settings());
    Peer& a = f.add(relay_only("p"));
    Peer& b = f.add(relay_only("p"));
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ch = open_channel(a, b, "relayed");
    ASSERT_TRUE(ch.theirs);
    // Different seeds make the two directions differ, so a message delivered to the wrong end also
    // fails same_bytes.
    auto there = pattern(65536, 1);
    auto back = pattern(65536, 2);
    // Both ends send before either waits, so the two messages cross the relay at the same time.
    ASSERT_TRUE(ch.mine->send_binary(there));
    ASSERT_TRUE(ch.theirs->send_binary(back));
    ASSERT_TRUE(ch.their_log->messages.wait_size(1));
    ASSERT_TRUE(ch.my_log->messages.wait_size(1));
    EXPECT_TRUE(same_bytes(ch.their_log->messages.snapshot()[0], there));
    EXPECT_TRUE(same_bytes(ch.my_log->messages.snapshot()[0], back));

    for (Peer* p : {&a, &b}) {
        auto report = p->run(p->pc->get_stats());
        const auto* pair = report.selected_pair();
        ASSERT_TRUE(pair) << "no selected pair";
        const auto* local = find(report.local_candidates, pair->local_candidate_id);
        const auto* remote = find(report.remote_candidates, pair->remote_candidate_id);
        ASSERT_TRUE(local && remote) << "the pair's candidates are not in the report";
        EXPECT_EQ(local->candidate_type, "relay");
        EXPECT_EQ(remote->candidate_type, "relay");
        // More than 65536 bytes, since the pair carried the whole message plus its framing and the
        // connectivity checks.
        EXPECT_GT(pair->bytes_received, 65536u);
        for (const auto& c : report.local_candidates) {
            EXPECT_EQ(c.candidate_type, "relay") << "relay-only, yet offered " << c.address;
        }
    }

    // Past the disconnected timeout with nothing to send: only the answers to the consent checks,
    // through the relay, hold the link up.
    std::this_thread::sleep_for(1500ms);
    // After 1500 ms the link is past the 1000 ms disconnected timeout but short of the 3000 ms
    // failed one.
    for (Peer* p : {&a, &b}) {
        EXPECT_EQ(p->pc->connection_state(), PeerConnectionState::Connected);
        // `states` keeps every transition, so even a Disconnected that later recovered fails the
        // test.
        for (auto s : p->states->snapshot()) {
            EXPECT_NE(s, PeerConnectionState::Disconnected) << "an idle relayed link was dropped";
        }
    }
}

TEST_P(RelayOnly, WrongCredentialEndsFailedWithATurnError) {
    // Captures warnings and above, so that the TURN error can be searched for below.
    LogCapture* log = &LogCapture::install(platform::log::LevelFilter::Warn);
    PeerFixture f(settings());
    Peer& a = f.add(relay_only("wrong"));
    Peer& b = f.add(relay_only("p"));
    // Trickle and negotiation are wired by hand rather than through f.connect, because the
    // connection is meant to fail.
    a.trickle_to(b);
    b.trickle_to(a);
    f.negotiate(a, b, Signalling::Trickle);

    // Gathering must still end even though the allocation was refused.
    EXPECT_TRUE(a.wait_gathered(20s)) << "gathering never ended";
    EXPECT_TRUE(a.wait_state(PeerConnectionState::Failed, 20s))
        << "still " << static_cast<int>(a.pc->connection_state());
    auto url = url_for(GetParam().via, *turn_);
    auto errors = log->containing("platform::rtc", url);
    ASSERT_FALSE(errors.empty()) << "no error names " << url;
    EXPECT_NE(errors.front().find("TURN"), std::string::npos) << errors.front();
    // Since `a` has no relayed candidate and both ends may use only relayed ones, `b` has no pair
    // that could connect.
    EXPECT_NE(b.pc->connection_state(), PeerConnectionState::Connected);
}

// One instance for each transport to the server, each named by turn_case_name.
INSTANTIATE_TEST_SUITE_P(Transports, RelayOnly, every_turn_transport(), turn_case_name);

}  // namespace
}  // namespace rtc_test
