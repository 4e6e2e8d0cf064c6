/*
 * Checks Candidate::parse and Candidate::to_string against each other. Every accepted spelling
 * must read into the same fields and write back as one canonical text, and that text must read
 * back into an equal candidate. Refused inputs are checked for their exact error text, which
 * quotes the input unchanged before the reason, so any wording change in the parser shows up here.
 */
#include <gtest/gtest.h>

#include "platform/rtc/sdp/candidate.hpp"

namespace platform::rtc::sdp {
namespace {

// The fields every form in AcceptsEveryPrefixAndLineEnd must read into; all others keep
// Candidate's defaults, so a form that reads an extra value fails the equality check.
Candidate host_candidate() {
    Candidate c;
    c.foundation = "1467250027";
    c.component = 1;
    c.transport = CandidateTransport::Udp;
    c.priority = 2122260223;
    c.address = "127.0.0.1";
    c.port = 54321;
    c.type = CandidateType::Host;
    c.generation = 0;
    return c;
}

// The forms cover an a= or a=candidate: prefix, a bare value, a trailing CRLF or LF, and blanks or
// tabs between fields; all must give one candidate.
TEST(Candidate, AcceptsEveryPrefixAndLineEnd) {
    const char* forms[] = {
        "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0",
        "candidate:1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0",
        "1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0",
        "a=1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0",
        "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0\r\n",
        "candidate:1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0\n",
        "  candidate:1467250027  1\tudp 2122260223 127.0.0.1 54321 typ host generation 0 ",
        // Prefixes in either case, as the ICE layer reads them: the agent and the description
        // must see the same foundation.
        "A=Candidate:1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0",
        "A=1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0",
    };
    for (const char* form : forms) {
        auto c = Candidate::parse(form);
        // The streamed message, and with it c.error(), is evaluated only when the assertion fails,
        // so a successful parse never reads an absent error.
        ASSERT_TRUE(c) << form << ": " << c.error().text;
        EXPECT_EQ(*c, host_candidate()) << form;
        // Whatever prefix came in, the written text starts with "candidate:" without "a=" and
        // separates fields with single blanks.
        EXPECT_EQ(c->to_string(),
                  "candidate:1467250027 1 udp 2122260223 127.0.0.1 54321 typ host generation 0");
    }
}

// Each case parses, runs its own field checks, then compares the written text with the expected
// canonical form.
TEST(Candidate, ReadsEveryFieldAndWritesCanonicalText) {
    struct Case {
        const char* input;
        // Null when the input is already canonical; the input itself is then expected back.
        const char* canonical;
        void (*check)(const Candidate&);
    };
    const Case cases[] = {
        {"candidate:842163049 1 udp 1686052607 198.51.100.7 61000 typ srflx raddr 192.0.2.5 "
         "rport 50000 generation 0 ufrag Xk3p network-id 1 network-cost 10",
         nullptr,
         [](const Candidate& c) {
             EXPECT_EQ(c.type, CandidateType::Srflx);
             EXPECT_EQ(c.related_address, "192.0.2.5");
             EXPECT_EQ(c.related_port, 50000);
             EXPECT_EQ(c.ufrag, "Xk3p");
             EXPECT_EQ(c.network_id, 1u);
             EXPECT_EQ(c.network_cost, 10u);
             EXPECT_TRUE(c.extensions.empty());
         }},
        // Extension order on input does not matter; the canonical text puts known ones first.
        {"candidate:3 1 UDP 41885439 2001:db8::7 3478 typ relay network-cost 50 raddr :: rport 0",
         "candidate:3 1 udp 41885439 2001:db8::7 3478 typ relay raddr :: rport 0 network-cost 50",
         [](const Candidate& c) {
             EXPECT_EQ(c.transport, CandidateTransport::Udp);
             EXPECT_EQ(c.type, CandidateType::Relay);
             EXPECT_EQ(c.address, "2001:db8::7");
             EXPECT_EQ(c.related_port, 0);
             // The input has no generation extension, so the optional stays empty and none is
             // written.
             EXPECT_FALSE(c.generation);
         }},
        {"candidate:4 1 TcP 1518280447 127.0.0.1 9 typ host tcptype active",
         "candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active",
         [](const Candidate& c) {
             // The mixed-case "TcP" reads as Tcp and is written back as "tcp".
             EXPECT_EQ(c.transport, CandidateTransport::Tcp);
             EXPECT_EQ(c.tcp_type, TcpType::Active);
             EXPECT_EQ(c.port, 9);
         }},
        {"candidate:5 2 tcp 1 127.0.0.1 4000 typ prflx tcptype so", nullptr,
         [](const Candidate& c) {
             EXPECT_EQ(c.component, 2);
             EXPECT_EQ(c.type, CandidateType::Prflx);
             EXPECT_EQ(c.tcp_type, TcpType::So);
         }},
        // Unknown extensions survive, in order, around known ones.
        {"candidate:6 1 udp 4294967295 127.0.0.1 65535 typ host zeta 1 generation 2 alpha x",
         "candidate:6 1 udp 4294967295 127.0.0.1 65535 typ host generation 2 zeta 1 alpha x",
         [](const Candidate& c) {
             // The largest 32-bit priority and 16-bit port read without overflow; one more fails,
             // as RefusesMalformedTextWithReason shows.
             EXPECT_EQ(c.priority, 4294967295u);
             EXPECT_EQ(c.port, 65535);
             using Ext = std::vector<std::pair<std::string, std::string>>;
             EXPECT_EQ(c.extensions, (Ext{{"zeta", "1"}, {"alpha", "x"}}));
         }},
    };
    for (const auto& tc : cases) {
        auto c = Candidate::parse(tc.input);
        ASSERT_TRUE(c) << tc.input << ": " << c.error().text;
        tc.check(*c);
        std::string canonical = tc.canonical ? tc.canonical : tc.input;
        EXPECT_EQ(c->to_string(), canonical);
        // Reading the canonical text again must give a candidate equal to the first parse, so the
        // written form loses nothing.
        EXPECT_EQ(Candidate::parse(canonical), c) << canonical;
    }
}

// An address counts as mDNS only when a non-empty name precedes ".local", in either case;
// "host.localdomain", "local" and ".local" alone do not count. Each address must also survive a
// write and read unchanged.
TEST(Candidate, RecognisesMulticastDnsNames) {
    const std::pair<const char*, bool> cases[] = {
        {"3f9c6d0e-6a1b-4c2e-9d3a-7b8e5f1a2c4d.local", true},
        {"PEER.LOCAL", true},
        {"127.0.0.1", false},
        {"::1", false},
        {".local", false},
        {"host.localdomain", false},
        {"local", false},
    };
    for (const auto& [address, mdns] : cases) {
        Candidate c = host_candidate();
        c.address = address;
        EXPECT_EQ(c.is_mdns(), mdns) << address;
        auto parsed = Candidate::parse(c.to_string());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->address, address);
    }
}

// Each error quotes the whole input, control characters included, before the reason; out-of-range
// numbers such as priority 4294967296 or port 65536, and a negative port, share the "is not a
// valid number" wording.
TEST(Candidate, RefusesMalformedTextWithReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "invalid candidate \"\": expected at least 8 fields, found 0"},
        {"candidate:1 1 udp 1 127.0.0.1 9 typ",
         "invalid candidate \"candidate:1 1 udp 1 127.0.0.1 9 typ\": expected at least 8 fields, "
         "found 7"},
        {"candidate:1 x udp 1 127.0.0.1 9 typ host",
         "invalid candidate \"candidate:1 x udp 1 127.0.0.1 9 typ host\": component \"x\" is not "
         "a valid number"},
        {"candidate:1 1 sctp 1 127.0.0.1 9 typ host",
         "invalid candidate \"candidate:1 1 sctp 1 127.0.0.1 9 typ host\": unknown transport "
         "\"sctp\""},
        {"candidate:1 1 udp 4294967296 127.0.0.1 9 typ host",
         "invalid candidate \"candidate:1 1 udp 4294967296 127.0.0.1 9 typ host\": priority "
         "\"4294967296\" is not a valid number"},
        {"candidate:1 1 udp 1 127.0.0.1 65536 typ host",
         "invalid candidate \"candidate:1 1 udp 1 127.0.0.1 65536 typ host\": port \"65536\" is "
         "not a valid number"},
        {"candidate:1 1 udp 1 127.0.0.1 -1 typ host",
         "invalid candidate \"candidate:1 1 udp 1 127.0.0.1 -1 typ host\": port \"-1\" is not a "
         "valid number"},
        {"candidate:1 1 udp 1 127.0.0.1 9 type host",
         "invalid candidate \"candidate:1 1 udp 1 127.0.0.1 9 type host\": expected \"typ\", "
         "found \"type\""},
        {"candidate:1 1 udp 1 127.0.0.1 9 typ local",
         "invalid candidate \"candidate:1 1 udp 1 127.0.0.1 9 typ local\": unknown candidate type "
         "\"local\""},
        {"candidate:1 1 udp 1 127.0.0.1 9 typ host generation",
         "invalid candidate \"candidate:1 1 udp 1 127.0.0.1 9 typ host generation\": extension "
         "\"generation\" has no value"},
        {"candidate:1 1 udp 1 127.0.0.1 9 typ srflx raddr 0.0.0.0 rport x",
         "invalid candidate \"candidate:1 1 udp 1 127.0.0.1 9 typ srflx raddr 0.0.0.0 rport x\": "
         "rport \"x\" is not a valid number"},
        {"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype both",
         "invalid candidate \"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype both\": unknown "
         "tcptype \"both\""},
        {"candidate:1 1 udp 2 192.0.2.1 5000 typ host x \r raddr 192.0.2.2",
         "invalid candidate \"candidate:1 1 udp 2 192.0.2.1 5000 typ host x \r raddr 192.0.2.2\": "
         "control character 0x0D inside the text"},
        {"candidate:1\n1 udp 2 192.0.2.1 5000 typ host",
         "invalid candidate \"candidate:1\n1 udp 2 192.0.2.1 5000 typ host\": control character "
         "0x0A inside the text"},
        {"candidate:1 1 udp 2 192.0.2.1 5000 typ host ufrag a\x7f",
         "invalid candidate \"candidate:1 1 udp 2 192.0.2.1 5000 typ host ufrag a\x7f\": control "
         "character 0x7F inside the text"},
    };
    // ASSERT_FALSE ends the case before error() is read, so an unexpected success fails without
    // touching an absent error.
    for (const auto& [input, text] : cases) {
        auto c = Candidate::parse(input);
        ASSERT_FALSE(c) << input;
        EXPECT_EQ(c.error().text, text);
    }
}

}  // namespace
}  // namespace platform::rtc::sdp
