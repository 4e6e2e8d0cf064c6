// The texts the peer connection writes and reads without a connection: the max-message-size
// rewrite, the version attribute, the signalling checks, the pool-size limit, the base64 SDP
// Python carries, candidate lines and signal ids.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace {

using namespace velmora_qor_webrtc;

// Local offer fixture with an sctp-port line but no max-message-size line, so the rewrite has to
// insert the attribute after the port line and before a=mid.
const std::string kLocalWithPort =
    "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\na=mid:0\r\n";

// Builds a remote description whose max-message-size carries the raw value text followed by CRLF,
// so each row can feed the parser an odd value.
std::optional<std::string> remote_with(const std::string& value) {
    return "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:" +
           value + "\r\na=sctp-port:5000\r\n";
}

// One table row: the remote description (nullopt means there is none), the local SDP, and the
// expected parsed remote value, negotiated size and rewritten local text.
struct RewriteCase {
    std::string name;
    std::optional<std::string> remote;
    std::string local;
    // The remote value the rewrite reports reading. In these rows, an unparsable value reports
    // 262144, the same as no remote; a literal 0 reports 0.
    uint32_t remote_value;
    uint32_t negotiated;
    std::string expected;
};

// Worked examples: a remote 65536 against our 262144 negotiates 65536; a remote 1048576 negotiates
// 262144; a remote 0 is reported as 0 but negotiates 262144.
TEST(MaxMessageSizeRewriteTest, NegotiatesTheSmallerOfTheRemoteValueAndOurs) {
    // Expected shape when the local text has no value yet: the attribute goes in as its own CRLF
    // line right after the sctp-port line.
    const std::string inserted =
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n"
        "a=max-message-size:{}\r\na=mid:0\r\n";
    // fmt::runtime is needed because the template is an ordinary string, not a compile-time format
    // string.
    auto with = [&](uint32_t n) { return fmt::format(fmt::runtime(inserted), n); };
    // Parsing, as the rows pin it: surrounding blanks and a leading plus are accepted. A minus,
    // letters, an empty value, a sign alone, or 4294967296 (one past the uint32 range) all fall
    // back to 262144. The value ends at the first CR, at LF only when no CR follows, or at the end
    // of text. Rewriting replaces only the first local value, in place, keeping its line ending.
    // The inserted line ends in CRLF even in LF-only text. Nothing is inserted when sctp-port is
    // unterminated or absent.
    std::vector<RewriteCase> cases = {
        {"no remote description", std::nullopt, kLocalWithPort, 262144, 262144, with(262144)},
        {"remote without the attribute", std::string("v=0\r\na=sctp-port:5000\r\n"), kLocalWithPort,
         262144, 262144, with(262144)},
        {"smaller remote", remote_with("65536"), kLocalWithPort, 65536, 65536, with(65536)},
        {"larger remote", remote_with("1048576"), kLocalWithPort, 1048576, 262144, with(262144)},
        // The peer takes any size: we announce our own limit, never 0.
        {"zero means no limit", remote_with("0"), kLocalWithPort, 0, 262144, with(262144)},
        {"blanks around", remote_with("  100000 \t"), kLocalWithPort, 100000, 100000, with(100000)},
        {"leading plus", remote_with("+100000"), kLocalWithPort, 100000, 100000, with(100000)},
        {"negative", remote_with("-5"), kLocalWithPort, 262144, 262144, with(262144)},
        {"letters", remote_with("12ab"), kLocalWithPort, 262144, 262144, with(262144)},
        {"empty", remote_with(""), kLocalWithPort, 262144, 262144, with(262144)},
        {"sign alone", remote_with("+"), kLocalWithPort, 262144, 262144, with(262144)},
        {"overflow", remote_with("4294967296"), kLocalWithPort, 262144, 262144, with(262144)},
        {"value to the end of the text", std::string("a=max-message-size:4096"), kLocalWithPort,
         4096, 4096, with(4096)},
        {"value ends at LF without any CR", std::string("a=max-message-size:4096\nx\n"),
         kLocalWithPort, 4096, 4096, with(4096)},
        // A CR further on ends the value there, so the line feed and what follows join it.
        {"value runs to a later CR", std::string("a=max-message-size:4096\nx\r\n"), kLocalWithPort,
         262144, 262144, with(262144)},
        {"existing local value replaced", remote_with("65536"),
         "v=0\r\na=max-message-size:1073741823\r\na=sctp-port:5000\r\n", 65536, 65536,
         "v=0\r\na=max-message-size:65536\r\na=sctp-port:5000\r\n"},
        {"only the first local value", remote_with("65536"),
         "a=max-message-size:1\r\na=max-message-size:2\r\n", 65536, 65536,
         "a=max-message-size:65536\r\na=max-message-size:2\r\n"},
        {"LF-only local", std::nullopt, "v=0\na=sctp-port:5000\na=mid:0\n", 262144, 262144,
         "v=0\na=sctp-port:5000\na=max-message-size:262144\r\na=mid:0\n"},
        {"LF-only existing value", std::nullopt, "a=max-message-size:7\nz\n", 262144, 262144,
         "a=max-message-size:262144\nz\n"},
        {"sctp-port as the last line", std::nullopt, "v=0\r\na=sctp-port:5000", 262144, 262144,
         "v=0\r\na=sctp-port:5000"},
        {"neither attribute", std::nullopt, "v=0\r\ns=-\r\n", 262144, 262144, "v=0\r\ns=-\r\n"},
    };
    // SCOPED_TRACE tags every failure with the row name, since one test body runs all rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rewrite_max_message_size(c.local, c.remote);
        EXPECT_EQ(r.remote, c.remote_value);
        EXPECT_EQ(r.negotiated, c.negotiated);
        EXPECT_EQ(r.sdp, c.expected);
    }
}

// The attribute is appended in place with no line break added before it, so text without a
// trailing newline gets it glued on ("v=0a=..."). A text that already carries the attribute gets a
// second copy.
TEST(VersionAttributeTest, AppendsTheLineWhateverTheTextEndsWith) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"v=0\r\n", "v=0\r\na=velmora-webrtc:2.2.8\r\n"},
        {"v=0", "v=0a=velmora-webrtc:2.2.8\r\n"},
        {"a=velmora-webrtc:2.2.8\r\n", "a=velmora-webrtc:2.2.8\r\na=velmora-webrtc:2.2.8\r\n"},
    };
    for (auto& c : cases) {
        append_version_attribute(c.in);
        EXPECT_EQ(c.in, c.out);
    }
    // encode_local_sdp appends the same attribute and base64-encodes the result; decoding it back
    // must give the text plus the attribute line.
    EXPECT_EQ(platform::text::base64_decode(encode_local_sdp("v=0\r\n")).first,
              "v=0\r\na=velmora-webrtc:2.2.8\r\n");
}

// Only two combinations are refused: a remote offer in HaveRemoteOffer and a remote answer in
// Stable. Every other listed pair passes, including a remote offer while Closed.
TEST(SignalingTransitionTest, RefusesARemoteOfferWhileOneIsOpenAndAnAnswerWhileStable) {
    using S = platform::rtc::SignalingState;
    struct Case {
        S state;
        bool is_answer;
        std::optional<std::string> refusal;
    } cases[] = {
        {S::HaveRemoteOffer, false,
         "Invalid signaling state transition from HaveRemoteOffer applying remote offer"},
        {S::Stable, true, "Invalid signaling state transition from Stable applying remote answer"},
        {S::Stable, false, std::nullopt},
        {S::HaveLocalOffer, true, std::nullopt},
        {S::HaveLocalOffer, false, std::nullopt},
        {S::HaveRemoteOffer, true, std::nullopt},
        {S::Closed, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = check_signaling_transition(c.state, c.is_answer);
        if (c.refusal) {
            // ASSERT stops the row on an unexpected success before r.error() is read from a value
            // that holds no error.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.refusal);
        } else {
            EXPECT_TRUE(r) << signaling_state_name(c.state) << " " << c.is_answer;
        }
    }
}

// The pool size is carried as uint8_t, so limits above 255 clamp to 255 instead of truncating (256
// would otherwise become 0).
TEST(CandidatePoolSizeTest, ALimitAboveWhatTheConfigurationCarriesIsClamped) {
    struct Case {
        size_t limit;
        uint8_t pool;
    } cases[] = {{0, 0}, {8, 8}, {255, 255}, {256, 255}, {300, 255}, {100000, 255}};
    for (const auto& c : cases) {
        EXPECT_EQ(candidate_pool_size_from_limit(c.limit), c.pool) << c.limit;
    }
}

// Each error names the stage that failed, base64 decoding or conversion to text, and then repeats
// the decoder's own message verbatim.
TEST(RemoteSdpTextTest, DecodingFailuresCarryTheDecoderText) {
    struct Case {
        // The second case is valid base64 but the decoded bytes are not valid UTF-8, so only the
        // conversion stage fails.
        std::string input;
        tl::expected<std::string, std::string> out;
    } cases[] = {
        {platform::text::base64_encode("v=0\r\n"), std::string("v=0\r\n")},
        {"dj0w*A==", tl::make_unexpected(std::string(
                         "Failed to decode SDP from base64: Invalid symbol 42, offset 4."))},
        {"dj0",
         tl::make_unexpected(std::string("Failed to decode SDP from base64: Invalid padding"))},
        {platform::text::base64_encode("\xff\xfe"),
         tl::make_unexpected(std::string("Failed to convert decoded SDP to String: invalid utf-8 "
                                         "sequence of 1 bytes from index 0"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_remote_sdp(c.input), c.out) << c.input;
    }
}

// raddr and rport are written only for the candidate that parsed with related addresses; the host
// candidate round-trips without them.
TEST(CandidateLineTest, WritesRelatedAddressesOnlyWhenThereAreAny) {
    auto host = platform::rtc::sdp::Candidate::parse(
        "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host");
    auto srflx = platform::rtc::sdp::Candidate::parse(
        "candidate:2 1 udp 1694498815 192.0.2.7 6000 typ srflx raddr 10.0.0.2 rport 5000");
    // Both parses must succeed before they are dereferenced below.
    ASSERT_TRUE(host && srflx);
    platform::rtc::IceCandidate a, b;
    a.fields = *host;
    b.fields = *srflx;
    EXPECT_EQ(candidate_line(a), "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host");
    EXPECT_EQ(candidate_line(b),
              "candidate:2 1 udp 1694498815 192.0.2.7 6000 typ srflx raddr 10.0.0.2 rport 5000");
}

TEST(SignalIdTest, EverySignalGetsAFreshVersionFourUuid) {
    // Version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = new_signal_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // 100 distinct ids out of 100 draws shows each call yields a new value.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
