/*
 * Tests parse_server_url and parse_servers, which turn the configuration's ICE server URLs into a
 * kind, a transport, a host and a port. Accepted forms check defaults: port 3478 for stun and
 * turn, and 5349 for turns. turns is always TLS, and transport defaults to UDP. Scheme and query
 * key are matched case-insensitively, brackets are removed from IPv6 hosts, and `text` keeps the
 * URL as written. Rejected forms check that the error names both the reason and the URL.
 * parse_servers flattens server entries into one result per URL.
 */
#include <gtest/gtest.h>

#include "platform/rtc/ice/server_url.hpp"

using namespace platform::rtc::ice;

namespace {

// `host` is expected without IPv6 brackets, and `port` after defaults are applied.
struct UrlCase {
    const char* url;
    ServerKind kind;
    ServerTransport transport;
    const char* host;
    uint16_t port;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.url;
}

class ServerUrlAccepted : public testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrlAccepted, YieldsKindTransportHostAndPort) {
    const auto& c = GetParam();
    auto url = parse_server_url(c.url);
    // On failure the parser's error text is printed to show why.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->kind, c.kind);
    EXPECT_EQ(url->transport, c.transport);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    // The original spelling is kept, including upper case as in "TURN:h?Transport=TCP".
    EXPECT_EQ(url->text, c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServerUrlAccepted,
    testing::Values(
        UrlCase{"stun:stun.example.org", ServerKind::Stun, ServerTransport::Udp, "stun.example.org",
                3478},
        UrlCase{"stun:127.0.0.1:19302", ServerKind::Stun, ServerTransport::Udp, "127.0.0.1", 19302},
        UrlCase{"turn:turn.example.org:3479", ServerKind::Turn, ServerTransport::Udp,
                "turn.example.org", 3479},
        UrlCase{"turn:h:1?transport=udp", ServerKind::Turn, ServerTransport::Udp, "h", 1},
        UrlCase{"turn:h:80?transport=tcp", ServerKind::Turn, ServerTransport::Tcp, "h", 80},
        UrlCase{"TURN:h?Transport=TCP", ServerKind::Turn, ServerTransport::Tcp, "h", 3478},
        UrlCase{"turns:h", ServerKind::Turn, ServerTransport::Tls, "h", 5349},
        UrlCase{"turns:h:443?transport=tcp", ServerKind::Turn, ServerTransport::Tls, "h", 443},
        UrlCase{"turn:[::1]:3478", ServerKind::Turn, ServerTransport::Udp, "::1", 3478},
        UrlCase{"stun:[2001:db8::1]", ServerKind::Stun, ServerTransport::Udp, "2001:db8::1",
                3478}));

// `says` is a fragment the error must contain, not the whole message.
struct RejectedCase {
    const char* url;
    const char* says;
};

void PrintTo(const RejectedCase& c, std::ostream* os) {
    *os << c.url;
}

class ServerUrlRejected : public testing::TestWithParam<RejectedCase> {};

TEST_P(ServerUrlRejected, SaysWhy) {
    auto url = parse_server_url(GetParam().url);
    ASSERT_FALSE(url);
    // Each error must carry its reason and the offending URL, so a message in a list of several
    // servers points at the bad one.
    EXPECT_NE(url.error().find(GetParam().says), std::string::npos) << url.error();
    EXPECT_NE(url.error().find(GetParam().url), std::string::npos) << url.error();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServerUrlRejected,
    testing::Values(RejectedCase{"stun.example.org", "no scheme"},
                    RejectedCase{"http://h", "unsupported scheme"},
                    RejectedCase{"stuns:h", "unsupported scheme"}, RejectedCase{"turn:", "no host"},
                    RejectedCase{"turn:u@h", "'@'"}, RejectedCase{"turn:h:0", "bad port"},
                    RejectedCase{"turn:h:65536", "bad port"},
                    RejectedCase{"turn:h:12ab", "bad port"}, RejectedCase{"turn:h:", "empty port"},
                    RejectedCase{"turn:[::1", "unterminated"},
                    RejectedCase{"turn:[::1]x", "after the IPv6"},
                    RejectedCase{"stun:h?transport=udp", "takes no query"},
                    RejectedCase{"turn:h?transport=sctp", "unsupported transport"},
                    RejectedCase{"turn:h?proto=tcp", "unsupported query"},
                    RejectedCase{"turns:h?transport=udp", "DTLS"}));

// Two entries with two URLs and one URL give three results, in order. Each result takes the
// username and credential of the entry its URL came from.
TEST(ServerList, EveryUrlOfEveryEntryCarriesItsEntrysCredentials) {
    auto servers = parse_servers(
        {IceServer{{"stun:a", "turn:b"}, "user", "secret"}, IceServer{{"turns:c"}, "other", "pw"}});
    ASSERT_TRUE(servers) << servers.error();
    ASSERT_EQ(servers->size(), 3u);
    EXPECT_EQ((*servers)[1].url.host, "b");
    EXPECT_EQ((*servers)[1].username, "user");
    EXPECT_EQ((*servers)[2].url.transport, ServerTransport::Tls);
    EXPECT_EQ((*servers)[2].credential, "pw");
}

// A TURN entry needs both username and credential; a STUN entry needs neither.
TEST(ServerList, TurnWithoutCredentialsIsRefusedStunIsNot) {
    EXPECT_TRUE(parse_servers({IceServer{{"stun:a"}, "", ""}}));
    for (auto entry : {IceServer{{"turn:b"}, "", "pw"}, IceServer{{"turns:b"}, "u", ""}}) {
        auto servers = parse_servers({entry});
        ASSERT_FALSE(servers);
        EXPECT_NE(servers.error().find("TURN server"), std::string::npos) << servers.error();
    }
    // One unparsable URL fails the whole list, and the error quotes it.
    auto bad = parse_servers({IceServer{{"stun:a", "bogus"}, "", ""}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("bogus"), std::string::npos);
}

}  // namespace
