// The rewrites of a local answer before it goes to Python: a=mid lines for rejected media
// sections and the bandwidth line of video sections, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "velmora-qor-webrtc/src/tube_registry/sdp_adjustments.hpp"

namespace {

using namespace velmora_qor_webrtc;

// Checks the text rewrites of an answer in sdp_adjustments: adding an a=mid line to media sections
// whose port is 0, and adding a b=TIAS line after every video media line. Each table row holds an
// input and its exact expected output, so line order, CRLF endings and untouched lines are all
// compared byte for byte.
struct SdpCase {
    const char* name;
    std::string in;
    std::string out;
};

// A section is rejected when its port field is 0; its mid is the section's position counted from
// 0, placed after its first c= line, else straight after its m= line.
TEST(TubeRegistrySdpTest, RejectedSectionsGetTheirMidAfterTheConnectionLine) {
    const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    // Appended after a rejected section, this section shows that later sections and their own mids
    // stay untouched.
    const std::string app =
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n";
    const SdpCase cases[] = {
        {"rejected audio with c= line gets a=mid:0 after it",
         head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=inactive\r\n" + app,
         head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=inactive\r\n" + app},
        {"rejected section that has a mid is left alone",
         head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n" + app,
         head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n" + app},
        {"rejected section without c= gets it after the m= line; the third section is 2",
         head + app + "m=video 9 RTP/AVP 96\r\na=mid:v\r\nm=audio 0 RTP/AVP 0\r\na=inactive\r\n",
         head + app +
             "m=video 9 RTP/AVP 96\r\na=mid:v\r\nm=audio 0 RTP/AVP 0\r\na=mid:2\r\n"
             "a=inactive\r\n"},
        {"only the first c= line of a section counts",
         head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\nc=IN IP4 1.2.3.4\r\n",
         head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\nc=IN IP4 1.2.3.4\r\n"},
        {"tabs and runs of spaces still split the port out", head + "m=audio\t 0  RTP/AVP 0\r\n",
         head + "m=audio\t 0  RTP/AVP 0\r\na=mid:0\r\n"},
        {"port 9 and port 00 are not rejected",
         head + app + "m=audio 00 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n",
         head + app + "m=audio 00 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n"},
        {"no media sections", head, head},
        {"empty text", "", ""},
        {"a last line without CRLF gets its mid line straight after its text",
         head + "m=audio 0 RTP/AVP 0", head + "m=audio 0 RTP/AVP 0a=mid:0\r\n"},
        {"an a=mid in another section does not count",
         head + "m=audio 0 RTP/AVP 0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=mid:0\r\n",
         head + "m=audio 0 RTP/AVP 0\r\na=mid:0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=mid:0\r\n"},
    };
    // Only the returned text is compared, so any change, even an extra CRLF, fails the case.
    for (const auto& c : cases) {
        EXPECT_EQ(add_mid_to_rejected_media(c.in), c.out) << c.name;
    }
}

// The b=TIAS line goes straight after each m=video line, ahead of any b= line the section already
// has.
TEST(TubeRegistrySdpTest, EveryVideoSectionAnnouncesItsBandwidthRightAfterItsMediaLine) {
    const std::string head = "v=0\r\ns=-\r\n";
    const SdpCase cases[] = {
        {"two video sections each get one",
         head + "m=video 9 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nm=video 9 RTP/AVP 97\r\nb=AS:10\r\n",
         head + "m=video 9 RTP/AVP 96\r\nb=TIAS:8000000\r\nc=IN IP4 0.0.0.0\r\n"
                "m=video 9 RTP/AVP 97\r\nb=TIAS:8000000\r\nb=AS:10\r\n"},
        {"audio and data sections get none",
         head + "m=audio 9 RTP/AVP 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
         head + "m=audio 9 RTP/AVP 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
        {"a last line without CRLF", head + "m=video 9 RTP/AVP 96",
         head + "m=video 9 RTP/AVP 96b=TIAS:8000000\r\n"},
        {"a line that only mentions video is not a media line", head + "a=m=video\r\n",
         head + "a=m=video\r\n"},
        {"m=vide is too short", head + "m=vide\r\n", head + "m=vide\r\n"},
    };
    // Every case uses 8000000, which is written as given into each inserted line.
    for (const auto& c : cases) {
        EXPECT_EQ(add_tias_bandwidth(c.in, 8000000), c.out) << c.name;
    }
    // A value of 0 is written out too, as b=TIAS:0.
    EXPECT_EQ(add_tias_bandwidth("m=video 9 X\r\n", 0), "m=video 9 X\r\nb=TIAS:0\r\n");
}

}  // namespace
