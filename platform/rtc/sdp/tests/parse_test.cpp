/*
 * Checks SessionDescription::parse on browser-style, legacy and hand-made texts, and the accessors
 * that read its result. Tests cover line-end and blank-line variants, session-level fallbacks for
 * credentials and fingerprints, keeping uninterpreted lines in order through a write and reread,
 * and exact error texts with line numbers for refused input. kBrowserOffer is the shared reference
 * for the first two tests.
 */
#include <gtest/gtest.h>

#include "platform/rtc/sdp/max_message_size.hpp"
#include "platform/rtc/sdp/session_description.hpp"

namespace platform::rtc::sdp {
namespace {

// An offer laid out the way a browser sends it: candidates right after c=, credentials after them,
// a=mid late.
constexpr const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 3f9c6d0e-6a1b-4c2e-9d3a-7b8e5f1a2c4d.local 54321 "
    "typ host generation 0 network-id 1\r\n"
    "a=candidate:842163049 1 udp 1686052607 198.51.100.7 61000 typ srflx raddr 0.0.0.0 rport 0 "
    "generation 0 network-id 1 network-cost 10\r\n"
    "a=ice-ufrag:Xk3p\r\n"
    "a=ice-pwd:F2nQ8vYtZrW9LmKp4sJd7HcB\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "2F:FC:1D:06:38:7E:F8:BB:7A:34:31:2B:6C:6C:3F:69:15:50:68:45:08:C3:CE:7E:E3:88:93:75:A1:8D:6F:"
    "A0\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// EXPECT_TRUE lets the test go on after a failed parse; the empty default then makes later checks
// fail instead of dereferencing a missing value.
SessionDescription parse_ok(SdpType type, std::string_view text) {
    auto d = SessionDescription::parse(type, text);
    EXPECT_TRUE(d) << (d ? "" : d.error().text);
    return d ? *d : SessionDescription{};
}

TEST(Parse, BrowserOffer) {
    SessionDescription d = parse_ok(SdpType::Offer, kBrowserOffer);
    EXPECT_EQ(d.type, SdpType::Offer);
    // The session id exceeds 32 bits, so Origin must hold it in 64.
    EXPECT_EQ(d.origin, (Origin{"-", 4611731400430051336u, 2, "IN", "IP4", "127.0.0.1"}));
    EXPECT_EQ(d.bundle_mids, std::vector<std::string>{"0"});
    EXPECT_TRUE(d.extmap_allow_mixed);
    EXPECT_EQ(d.msid_semantic, " WMS");
    EXPECT_TRUE(d.attributes.empty());
    ASSERT_EQ(d.media.size(), 1u);

    const MediaSection& m = d.media[0];
    // data_channel_section must return the address of the element in media itself, not of a copy.
    ASSERT_EQ(d.data_channel_section(), &m);
    EXPECT_EQ(m.kind, "application");
    EXPECT_EQ(m.port, 9);
    EXPECT_EQ(m.protocol, "UDP/DTLS/SCTP");
    EXPECT_EQ(m.formats, std::vector<std::string>{"webrtc-datachannel"});
    EXPECT_EQ(m.mid, "0");
    // Credentials, trickle and the fingerprint are all set in the section, after the candidates,
    // so no session-level fallback is involved here.
    EXPECT_EQ(d.ice_credentials(m), (IceCredentials{"Xk3p", "F2nQ8vYtZrW9LmKp4sJd7HcB"}));
    EXPECT_TRUE(d.trickle(m));
    ASSERT_EQ(d.fingerprints_of(m).size(), 1u);
    EXPECT_EQ(d.fingerprints_of(m)[0].digest.size(), 32u);
    EXPECT_EQ(m.setup, Setup::Actpass);
    EXPECT_EQ(m.effective_sctp_port(), 5000);
    EXPECT_EQ(remote_max_message_size(m), 262144u);
    ASSERT_EQ(m.candidates.size(), 2u);
    EXPECT_TRUE(m.candidates[0].is_mdns());
    EXPECT_EQ(m.candidates[1].type, CandidateType::Srflx);
    EXPECT_FALSE(m.end_of_candidates);
    // Every a= line in this offer is interpreted, so nothing lands in attributes or other_lines.
    EXPECT_TRUE(m.attributes.empty());
    EXPECT_TRUE(m.other_lines.empty());
}

TEST(Parse, LineEndsAndFinalLineVariantsReadAlike) {
    const std::string crlf = kBrowserOffer;
    auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
        // The search resumes after the inserted text, so a replacement that contains the searched
        // text is never rescanned.
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
        return s;
    };
    const std::string lf = replace_all(crlf, "\r\n", "\n");
    // Variants: all LF; no final CRLF; no final LF; one LF line among CRLF lines; blank CRLF and
    // LF lines after s=.
    const std::string variants[] = {
        lf,
        crlf.substr(0, crlf.size() - 2),
        lf.substr(0, lf.size() - 1),
        replace_all(crlf, "a=mid:0\r\n", "a=mid:0\n"),
        replace_all(crlf, "s=-\r\n", "s=-\r\n\r\n\n"),
    };
    const SessionDescription reference = parse_ok(SdpType::Offer, crlf);
    for (const auto& text : variants) {
        // Equality covers every field, so each variant must parse to exactly the reference
        // description.
        EXPECT_EQ(parse_ok(SdpType::Offer, text), reference) << text;
    }
}

// The legacy form: protocol DTLS/SCTP with the port as the format, a=sctpmap naming the app, and a
// last line without a line end.
TEST(Parse, LegacyDataChannelForm) {
    SessionDescription d = parse_ok(SdpType::Answer,
                                    "v=0\n"
                                    "o=- 1 1 IN IP4 0.0.0.0\n"
                                    "s=-\n"
                                    "t=0 0\n"
                                    "m=application 9 DTLS/SCTP 5000\n"
                                    "c=IN IP4 0.0.0.0\n"
                                    "a=mid:data\n"
                                    "a=sctpmap:5000 webrtc-datachannel 1024\n"
                                    "a=setup:active");
    ASSERT_NE(d.data_channel_section(), nullptr);
    const MediaSection& m = *d.data_channel_section();
    EXPECT_EQ(m.sctpmap, (SctpMap{5000, "webrtc-datachannel", 1024}));
    // The port comes from a=sctpmap because no a=sctp-port line is given.
    EXPECT_FALSE(m.sctp_port);
    EXPECT_EQ(m.effective_sctp_port(), 5000);
    EXPECT_EQ(m.setup, Setup::Active);
    // No a=max-message-size line, so the remote limit is the default.
    EXPECT_EQ(remote_max_message_size(m), kDefaultRemoteMaxMessageSize);
}

// Whether a section is a data channel and where its SCTP port comes from are separate questions: a
// legacy section with another app or no a=sctpmap still yields its port but is not a data channel.
TEST(Parse, SctpPortComesFromWhicheverFormIsPresent) {
    struct Case {
        const char* section;
        bool data_channel;
        std::optional<uint16_t> port;
    };
    // The second case shows an empty port when the current form has no a=sctp-port line;
    // effective_sctp_port applies no default.
    const Case cases[] = {
        {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=sctp-port:5001\n", true, 5001},
        {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n", true, std::nullopt},
        {"m=application 9 DTLS/SCTP 5000\na=sctpmap:5002 webrtc-datachannel\n", true, 5002},
        {"m=application 9 DTLS/SCTP 5003\n", false, 5003},
        {"m=application 9 DTLS/SCTP 5004\na=sctpmap:5004 other-app 16\n", false, 5004},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 H264/90000\n", false, std::nullopt},
    };
    for (const auto& tc : cases) {
        std::string text = std::string("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n") + tc.section;
        SessionDescription d = parse_ok(SdpType::Offer, text);
        ASSERT_EQ(d.media.size(), 1u);
        EXPECT_EQ(d.media[0].is_data_channel(), tc.data_channel) << tc.section;
        EXPECT_EQ(d.media[0].effective_sctp_port(), tc.port) << tc.section;
    }
}

// Section 0 sets nothing and inherits everything; section 1 sets its own ufrag and fingerprint but
// no pwd.
TEST(Parse, SessionLevelTransportValuesApplyUnlessASectionSetsItsOwn) {
    SessionDescription d =
        parse_ok(SdpType::Offer,
                 "v=0\r\n"
                 "o=peer 7 0 IN IP4 0.0.0.0\r\n"
                 "s=-\r\n"
                 "t=0 0\r\n"
                 "a=ice-ufrag:sess\r\n"
                 "a=ice-pwd:sessionpassword0000000\r\n"
                 "a=ice-options:trickle\r\n"
                 "a=fingerprint:sha-1 "
                 "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13\r\n"
                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                 "a=mid:0\r\n"
                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                 "a=mid:1\r\n"
                 "a=ice-ufrag:own\r\n"
                 "a=fingerprint:sha-1 "
                 "FF:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13\r\n");
    ASSERT_EQ(d.media.size(), 2u);
    const MediaSection& inherits = d.media[0];
    const MediaSection& overrides = d.media[1];
    EXPECT_EQ(d.ice_credentials(inherits), (IceCredentials{"sess", "sessionpassword0000000"}));
    // The pwd still comes from the session level, since each credential falls back separately.
    EXPECT_EQ(d.ice_credentials(overrides), (IceCredentials{"own", "sessionpassword0000000"}));
    EXPECT_TRUE(d.trickle(inherits));
    ASSERT_EQ(d.fingerprints_of(inherits).size(), 1u);
    EXPECT_EQ(d.fingerprints_of(inherits)[0].digest[0], 0x00);
    ASSERT_EQ(d.fingerprints_of(overrides).size(), 1u);
    // The first digest byte tells the two fingerprints apart: 0x00 for the session's, 0xFF for
    // section 1's.
    EXPECT_EQ(d.fingerprints_of(overrides)[0].digest[0], 0xFF);
}

// a=group:BUNDLE feeds bundle_mids and a=mid feeds mid, so neither appears among attributes, while
// group:LS, ice-lite and unknown names stay in input order. "a=empty:" keeps an empty value and
// "a=bare" none, and i= and b= lines go to other_lines.
TEST(Parse, KeepsWhatItDoesNotInterpretInOrder) {
    SessionDescription d = parse_ok(SdpType::Offer,
                                    "v=0\r\n"
                                    "o=- 1 1 IN IP4 0.0.0.0\r\n"
                                    "s=-\r\n"
                                    "i=session info\r\n"
                                    "t=0 0\r\n"
                                    "a=zeta:1\r\n"
                                    "a=group:LS 0\r\n"
                                    "a=group:BUNDLE 0\r\n"
                                    "a=alpha\r\n"
                                    "a=ice-lite\r\n"
                                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                    "b=AS:30\r\n"
                                    "a=x-last:3\r\n"
                                    "a=mid:0\r\n"
                                    "a=x-first:1\r\n"
                                    "a=empty:\r\n"
                                    "a=bare\r\n"
                                    "a=rtcp:9 IN IP4 0.0.0.0\r\n");
    using Attrs = std::vector<Attribute>;
    EXPECT_EQ(d.attributes,
              (Attrs{{"zeta", "1"}, {"group", "LS 0"}, {"alpha", {}}, {"ice-lite", {}}}));
    EXPECT_EQ(d.other_lines, std::vector<std::string>{"i=session info"});
    ASSERT_EQ(d.media.size(), 1u);
    EXPECT_EQ(d.media[0].attributes, (Attrs{{"x-last", "3"},
                                            {"x-first", "1"},
                                            {"empty", ""},
                                            {"bare", {}},
                                            {"rtcp", "9 IN IP4 0.0.0.0"}}));
    EXPECT_EQ(d.media[0].other_lines, std::vector<std::string>{"b=AS:30"});

    // Writing and reading again must give an equal description, so kept attributes and lines must
    // be written where the parser will read them back from.
    auto again = SessionDescription::parse(SdpType::Offer, d.to_string());
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, d);
}

TEST(Parse, RefusesMalformedRequiredLinesWithLineNumbers) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string dc = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    // Errors quote the value without the attribute name: the candidate error quotes only the text
    // after "a=candidate:".
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty session description: missing v= line"},
        {"\r\n\n", "empty session description: missing v= line"},
        {"o=- 1 1 IN IP4 0.0.0.0\r\n",
         "line 1: expected \"v=0\" first, found \"o=- 1 1 IN IP4 0.0.0.0\""},
        {"\r\nv=1\r\n", "line 2: expected \"v=0\" first, found \"v=1\""},
        {"v=0\r\ns=-\r\nt=0 0\r\n", "missing o= line"},
        {head, "missing m= line"},
        {head + "a=group:BUNDLE 0\r\n", "missing m= line"},
        // A CR inside a candidate would be moved to the line end by our own writing and trimmed
        // there, so the peer's text and ours would disagree.
        {head + dc + "a=candidate:1 1 udp 2 192.0.2.1 5000 typ host x \r raddr 192.0.2.2\r\n",
         "line 6: control character 0x0D inside the line"},
        {head + dc + "a=mid:0\x7f\r\n", "line 6: control character 0x7F inside the line"},
        {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=a\x01\r\n",
         "line 3: control character 0x01 inside the line"},
        {head + dc + "a=ice-ufrag:ab\rcd\r\n", "line 6: control character 0x0D inside the line"},
        {"v=0\r\no=- x 1 IN IP4 0.0.0.0\r\n",
         "line 2: invalid o= line \"o=- x 1 IN IP4 0.0.0.0\": expected \"<user> <session id> "
         "<version> IN IP4 <addr>\""},
        {head + "v=0\r\n", "line 5: a second v= line"},
        {head + "garbage\r\n", "line 5: expected \"<letter>=<value>\", found \"garbage\""},
        {head + "m=application 9 UDP/DTLS/SCTP\r\n",
         "line 5: invalid m= line \"m=application 9 UDP/DTLS/SCTP\": expected \"<kind> <port> "
         "<protocol> <format>...\""},
        {head + "m=application x UDP/DTLS/SCTP webrtc-datachannel\r\n",
         "line 5: invalid m= line \"m=application x UDP/DTLS/SCTP webrtc-datachannel\": port \"x\" "
         "is not a valid number"},
        {head + "a=fingerprint:sha-256 AB:CD\r\n",
         "line 5: invalid fingerprint \"sha-256 AB:CD\": sha-256 needs 32 bytes, found 2"},
        {head + dc + "a=fingerprint:sha-256\r\n",
         "line 6: invalid fingerprint \"sha-256\": expected \"<hash> <hex bytes>\""},
        {head + dc + "a=setup:both\r\n", "line 6: invalid a=setup value \"both\""},
        {head + dc + "a=sctp-port:70000\r\n", "line 6: invalid a=sctp-port value \"70000\""},
        {head + dc + "a=max-message-size:-1\r\n",
         "line 6: invalid a=max-message-size value \"-1\""},
        {head + dc + "a=max-message-size\r\n", "line 6: invalid a=max-message-size value \"\""},
        {head + dc + "a=sctpmap:5000\r\n", "line 6: invalid a=sctpmap value \"5000\""},
        {head + dc + "a=sctpmap:5000 webrtc-datachannel many\r\n",
         "line 6: invalid a=sctpmap value \"5000 webrtc-datachannel many\""},
        {head + dc + "\r\na=candidate:1 1 udp 1 127.0.0.1 9 typ\r\n",
         "line 7: invalid candidate \"1 1 udp 1 127.0.0.1 9 typ\": expected at least 8 fields, "
         "found 7"},
    };
    // ASSERT_FALSE ends the case before error() is read when a refused text unexpectedly parses.
    for (const auto& [text, error] : cases) {
        auto d = SessionDescription::parse(SdpType::Offer, text);
        ASSERT_FALSE(d) << text;
        EXPECT_EQ(d.error().text, error);
    }
}

// Type names convert both ways; reading is case-sensitive, so "Offer" and the empty text give no
// type.
TEST(Parse, TypeTextForms) {
    const std::pair<SdpType, const char*> forms[] = {
        {SdpType::Offer, "offer"},
        {SdpType::Answer, "answer"},
        {SdpType::Pranswer, "pranswer"},
        {SdpType::Rollback, "rollback"},
    };
    for (const auto& [type, text] : forms) {
        EXPECT_EQ(to_string(type), text);
        EXPECT_EQ(parse_sdp_type(text), type);
    }
    EXPECT_EQ(parse_sdp_type("Offer"), std::nullopt);
    EXPECT_EQ(parse_sdp_type(""), std::nullopt);
}

}  // namespace
}  // namespace platform::rtc::sdp
