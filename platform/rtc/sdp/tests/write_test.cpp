/*
 * Checks the SDP writer three ways: an offer built field by field must render to an exact expected
 * text, a model must equal itself after being written and parsed again, and each canonical text
 * must parse and be written back unchanged. The offer builder feeds the first two tests, and its
 * expected text is also one of the canonical inputs. The builder, the text constant and the
 * writer's line order must therefore change together.
 */
#include <gtest/gtest.h>

#include <array>

#include "platform/rtc/sdp/max_message_size.hpp"
#include "platform/rtc/sdp/session_description.hpp"

namespace platform::rtc::sdp {
namespace {

// Builds an offer with one bundled data channel section that carries ICE credentials, one
// fingerprint, a host candidate, a relay candidate and the end-of-candidates marker.
SessionDescription local_offer() {
    // The digest bytes run from 0 to 31, so the fingerprint line reads 00:01:...:1F in upper-case
    // hex.
    std::array<uint8_t, 32> digest{};
    for (size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<uint8_t>(i);
    }
    SessionDescription d;
    d.type = SdpType::Offer;
    d.origin.session_id = 8735118493040712406u;
    d.origin.session_version = 2;
    d.bundle_mids = {"0"};
    d.extmap_allow_mixed = true;
    // The leading space is kept verbatim, so the written line is "a=msid-semantic: WMS" with a
    // space after the colon.
    d.msid_semantic = " WMS";
    MediaSection m = MediaSection::data_channel("0");
    m.ice = {"aB3d", "Vq8rT2kLm9Pz4Xc7Wn1Ys6Hb"};
    m.ice_options = {"trickle"};
    m.fingerprints = {Fingerprint::from_digest("sha-256", digest)};
    m.setup = Setup::Actpass;
    // The parse result is dereferenced without a check, so these candidate lines must parse.
    m.candidates.push_back(
        *Candidate::parse("candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host generation 0"));
    m.candidates.push_back(*Candidate::parse(
        "candidate:2 1 udp 16777215 127.0.0.1 3478 typ relay raddr 127.0.0.1 rport 50000"));
    m.end_of_candidates = true;
    d.media.push_back(std::move(m));
    return d;
}

// Lines appear in the writer's fixed order: session lines first, then the section's mid,
// transport, setup, SCTP lines, candidates and the end marker.
constexpr const char* kLocalOfferText =
    "v=0\r\n"
    "o=- 8735118493040712406 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:aB3d\r\n"
    "a=ice-pwd:Vq8rT2kLm9Pz4Xc7Wn1Ys6Hb\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:"
    "1F\r\n"
    "a=setup:actpass\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host generation 0\r\n"
    "a=candidate:2 1 udp 16777215 127.0.0.1 3478 typ relay raddr 127.0.0.1 rport 50000\r\n"
    "a=end-of-candidates\r\n";

TEST(Write, DataChannelOfferInTheFormBrowsersAccept) {
    EXPECT_EQ(local_offer().to_string(), kLocalOfferText);
}

// The answer clears or changes each optional piece, so absent values, a direction, and kept lines
// on both sides of t= and c= all take part in the round trip. parse is given the type because it
// is passed in rather than read from the text.
TEST(Write, ModelSurvivesWriteAndParse) {
    SessionDescription offer = local_offer();
    SessionDescription answer = local_offer();
    answer.type = SdpType::Answer;
    answer.extmap_allow_mixed = false;
    answer.msid_semantic.reset();
    answer.media[0].setup = Setup::Active;
    answer.media[0].candidates.clear();
    answer.media[0].end_of_candidates = false;
    answer.media[0].direction = Direction::Inactive;
    answer.media[0].other_lines = {"i=data", "b=AS:30"};
    answer.other_lines = {"u=urn:x", "c=IN IP4 0.0.0.0", "z=0 0"};
    for (const SessionDescription& d : {offer, answer}) {
        auto again = SessionDescription::parse(d.type, d.to_string());
        ASSERT_TRUE(again) << again.error().text;
        EXPECT_EQ(*again, d) << d.to_string();
    }
}

// Parsing and then writing must reproduce these texts exactly. This pins where kept lines and
// unknown attributes land, and that their order is kept.
TEST(Write, CanonicalTextsComeBackByteForByte) {
    const char* texts[] = {
        kLocalOfferText,
        // Legacy data channel, kept lines in their ordered places, unknown attributes in order.
        "v=0\r\n"
        "o=- 1 1 IN IP4 0.0.0.0\r\n"
        "s=-\r\n"
        "i=info\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "t=0 0\r\n"
        "z=0 0\r\n"
        "a=ice-ufrag:sess\r\n"
        "a=ice-pwd:sessionpassword0000000\r\n"
        "a=zeta\r\n"
        "a=alpha:2\r\n"
        "m=application 9 DTLS/SCTP 5000\r\n"
        "i=data\r\n"
        "c=IN IP4 127.0.0.1\r\n"
        "b=AS:30\r\n"
        "a=mid:data\r\n"
        "a=setup:passive\r\n"
        "a=sendrecv\r\n"
        "a=sctpmap:5000 webrtc-datachannel 1024\r\n"
        "a=x-one:1\r\n"
        "a=x-two\r\n",
        // A rejected section beside the data channel, room for video later.
        "v=0\r\n"
        "o=- 1 2 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "a=group:BUNDLE 1\r\n"
        "m=video 0 UDP/TLS/RTP/SAVPF 96 97\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=mid:0\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=rtpmap:97 rtx/90000\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=mid:1\r\n"
        "a=sctp-port:5000\r\n"
        "a=max-message-size:0\r\n",
    };
    // Each text is parsed as an offer. A parse error prints its message before the test stops.
    for (const char* text : texts) {
        auto d = SessionDescription::parse(SdpType::Offer, text);
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_EQ(d->to_string(), text);
    }
}

}  // namespace
}  // namespace platform::rtc::sdp
