/*
 * Tests relay-only agents against a local coturn for each TURN transport listed by
 * every_turn_transport. Two peers must connect through the server, offering only relay candidates;
 * a wrong password must surface as a TURN error and a Failed state; and corrected credentials must
 * take effect at a restart. A TcpTap is built on the server's TLS port, and the first bytes it
 * records show whether the client spoke TLS. A second suite checks that a TLS certificate that
 * fails verification is reported as a TURN error naming the reason.
 */
#include <fmt/format.h>

#include "platform/rtc/ice/tests/ice_harness.hpp"
#include "test-support/coturn.hpp"
#include "test-support/turn_transports.hpp"

using namespace ice_test;
using namespace test_support;

namespace {

class TurnRelay : public testing::TestWithParam<TurnCase> {
  protected:
    // A skip or fatal failure here stops the test before its body runs, so no test below sees a
    // null turn_ or tap_.
    void SetUp() override {
        REQUIRE_LOOPBACK_ONLY();
        std::string why;
        turn_ = Coturn::start(&why);
        ASSERT_TRUE(turn_) << why;
        tap_ = std::make_unique<TcpTap>(turn_->tls_port());
        // The server's own certificate is given as the CA file, so its TLS handshake verifies
        // without the system store.
        settings_.turn_tls_ca_file = turn_->certificate_file();
    }
    // Builds a relay-only configuration with user "u"; the tests pass "p" to be accepted and
    // "wrong" to be refused. The URL is built from the case's transport, the server's port and the
    // tap's port.
    IceConfig relay_config(const std::string& password) {
        IceConfig config;
        config.policy = TransportPolicy::Relay;
        config.servers = {
            IceServer{{turn_url(GetParam().via, turn_->port(), tap_->port())}, "u", password}};
        return config;
    }

    std::unique_ptr<Coturn> turn_;
    std::unique_ptr<TcpTap> tap_;
    IceSettings settings_;
};

TEST_P(TurnRelay, RelayOnlyPeersConnectThroughTheServer) {
    PeerSet set;
    Peer& a = set.add("a", Role::Controlling, relay_config("p"), settings_);
    Peer& b = set.add("b", Role::Controlled, relay_config("p"), settings_);
    signal(a, b, Signalling::Trickle);
    ASSERT_TRUE(connected(a, 20s)) << (a.errors().empty() ? "" : a.errors().front());
    ASSERT_TRUE(connected(b, 20s)) << (b.errors().empty() ? "" : b.errors().front());
    EXPECT_TRUE(exchange(a, b, 50, 1000));
    EXPECT_TRUE(exchange(b, a, 50, 1000));
    for (Peer* p : {&a, &b}) {
        auto stats = p->call([](IceAgent& x) { return x.stats(); });
        ASSERT_TRUE(stats.selected_pair);
        EXPECT_EQ(stats.selected_pair->local_type, CandidateType::Relay) << p->name();
        ASSERT_FALSE(stats.local_candidates.empty());
        for (const auto& c : stats.local_candidates) {
            EXPECT_EQ(c.type, CandidateType::Relay) << p->name() << " offered " << c.address;
        }
        EXPECT_TRUE(p->errors().empty()) << p->errors().front();
    }
    auto seen = tap_->first_bytes();
    // The first two bytes of every connection must be 0x16, the TLS handshake content type, then
    // 0x03, the major version byte of TLS records.
    if (GetParam().via == TurnVia::Tls) {
        ASSERT_FALSE(seen.empty()) << "nothing reached the TLS port";
        for (const auto& bytes : seen) {
            ASSERT_GE(bytes.size(), 2u);
            EXPECT_EQ(bytes[0], 0x16) << "not a TLS handshake record";
            EXPECT_EQ(bytes[1], 0x03) << "not a TLS record version";
        }
    } else {
        // With any other transport, no connection may reach the tap at all.
        EXPECT_TRUE(seen.empty());
    }
}

TEST_P(TurnRelay, WrongPasswordIsATurnError) {
    PeerSet set;
    Peer& a = set.add("a", Role::Controlling, relay_config("wrong"), settings_);
    // Gathering still completes when the allocation is refused; the error then follows within a
    // second, no candidate is left, and with nothing to pair the agent reaches Failed.
    ASSERT_TRUE(a.call([](IceAgent& x) { return x.gather(); }));
    ASSERT_TRUE(a.wait_gathered(1, 20s));
    ASSERT_TRUE(a.wait_error(1s));
    EXPECT_NE(a.errors().front().find("TURN"), std::string::npos) << a.errors().front();
    EXPECT_TRUE(a.call([](IceAgent& x) { return x.local_candidates(); }).empty());
    EXPECT_TRUE(a.wait_state({ConnectionState::Failed}, 1s)) << "relay-only with nothing to pair";
}

TEST_P(TurnRelay, CredentialsSetSinceTakeEffectAtTheRestart) {
    PeerSet set;
    Peer& a = set.add("a", Role::Controlling, relay_config("wrong"), settings_);
    Peer& b = set.add("b", Role::Controlled, relay_config("p"), settings_);
    signal(a, b, Signalling::Trickle);
    // a fails because its wrong password leaves it without a relay candidate.
    ASSERT_TRUE(a.wait_state({ConnectionState::Failed}, 20s));
    ASSERT_FALSE(a.errors().empty());

    // set_config alone leaves the current candidates as they are; only the restart's new gathering
    // uses the new password.
    ASSERT_TRUE(a.call([&](IceAgent& x) { return x.set_config(relay_config("p")); }));
    EXPECT_TRUE(a.call([](IceAgent& x) { return x.local_candidates(); }).empty())
        << "a configuration change must wait for the next gathering";
    ASSERT_TRUE(a.call([](IceAgent& x) { return x.restart(); }));
    ASSERT_TRUE(connected(a, 20s));
    ASSERT_TRUE(connected(b, 20s));
    EXPECT_TRUE(exchange(a, b, 20, 1000));
    auto stats = a.call([](IceAgent& x) { return x.stats(); });
    ASSERT_TRUE(stats.selected_pair);
    EXPECT_EQ(stats.selected_pair->local_type, CandidateType::Relay);
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnRelay, every_turn_transport(), turn_case_name);

struct TlsRefusalCase {
    const char* name;
    bool with_ca_file;
    const char* host;
    const char* says;
};

void PrintTo(const TlsRefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class TurnTlsRefused : public testing::TestWithParam<TlsRefusalCase> {};

// A fresh server per case; the CA file is given only when with_ca_file is set.
TEST_P(TurnTlsRefused, CertificateThatDoesNotVerifyIsATurnError) {
    REQUIRE_LOOPBACK_ONLY();
    std::string why;
    auto turn = Coturn::start(&why);
    ASSERT_TRUE(turn) << why;
    IceSettings settings;
    if (GetParam().with_ca_file) {
        settings.turn_tls_ca_file = turn->certificate_file();
    }
    IceConfig config;
    config.policy = TransportPolicy::Relay;
    config.servers = {
        IceServer{{fmt::format("turns:{}:{}", GetParam().host, turn->tls_port())}, "u", "p"}};
    PeerSet set;
    Peer& a = set.add("a", Role::Controlling, config, settings);
    ASSERT_TRUE(a.call([](IceAgent& x) { return x.gather(); }));
    ASSERT_TRUE(a.wait_gathered(1, 20s));
    ASSERT_TRUE(a.wait_error(1s));
    // The last recorded error must name TURN and contain the case's expected verification message.
    const std::string error = a.errors().back();
    EXPECT_NE(error.find("TURN"), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TurnTlsRefused,
    testing::Values(
        TlsRefusalCase{"NotInTheSystemStore", false, "localhost", "certificate verify failed"},
        // The certificate names "localhost": reaching the same server by address must fail.
        TlsRefusalCase{"NameOtherThanTheUrls", true, "127.0.0.1", "IP address mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
