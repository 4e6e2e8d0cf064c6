// A WebRtcPeerConnection and python3-aiortc in both roles: the SDP passes through the base64
// form Python carries, with our rewrites in it, and data flows both ways on the channel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "test-support/aiortc_peer.hpp"
#include "test-support/child_process.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/tests/aiortc_sdp_lines.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {
namespace {

using namespace std::chrono_literals;
using test_support::AiortcRole;
using test_support::ChildProcess;

// The same body runs once per AiortcRole, once with aiortc offering and once with it answering.
// CoreFixture supplies make, run, the runtime and the SDP helpers used below.
class AiortcInteropTest : public CoreFixture, public ::testing::WithParamInterface<AiortcRole> {};

TEST_P(AiortcInteropTest, NegotiatesThroughBase64AndCarriesDataBothWays) {
    REQUIRE_LOOPBACK_ONLY();
    // The role decides which side creates the data channel. When aiortc offers, its channel
    // arrives on ours.incoming; otherwise we create "from-us" ourselves and offer first.
    const bool aiortc_offers = GetParam() == AiortcRole::Offers;
    // The role string is the script's only argument, which tells the Python peer whether to send
    // an offer or to wait for one.
    ChildProcess aiortc({"/usr/bin/python3", test_support::support_file("aiortc_peer.py").string(),
                         aiortc_offers ? "offer" : "answer"});
    ASSERT_TRUE(aiortc.running());
    // aiortc does not trickle: every candidate travels in the descriptions.
    CorePeer& ours = make(aiortc_offers ? "aiortc-answerer" : "aiortc-offerer", false);
    ASSERT_TRUE(ours.pc);

    std::shared_ptr<rtc::DataChannel> channel;
    if (aiortc_offers) {
        auto offer = read_sdp(aiortc, "offer");
        ASSERT_TRUE(offer) << "aiortc sent no offer";
        // The offer is re-encoded to base64 before answer_from, so our side takes it in the form
        // Python carries. The answer comes back in base64 too: it is decoded only to inspect it,
        // and the encoded form is what goes back to aiortc.
        std::string answer64 = answer_from(ours, platform::text::base64_encode(*offer));
        auto answer = platform::text::base64_decode(answer64).first;
        // aiortc announces 65536: the smaller value is what we announce back.
        EXPECT_NE(answer.find("a=max-message-size:65536\r\n"), std::string::npos);
        EXPECT_TRUE(answer.ends_with("a=velmora-webrtc:2.2.8\r\n"));
        ASSERT_TRUE(write_sdp(aiortc, "answer", answer64));
        // front() is read only after wait_size has confirmed that at least one incoming channel is
        // there.
        ASSERT_TRUE(ours.incoming->wait_size(1, 30s)) << "aiortc's channel never arrived";
        channel = ours.incoming->snapshot().front();
        EXPECT_EQ(channel->label(), "from-aiortc");
    } else {
        auto made = run(create_reliable_data_channel(ours.pc->peer_connection, "from-us"));
        ASSERT_TRUE(made) << made.error().message;
        channel = *made;
        ASSERT_TRUE(write_sdp(aiortc, "offer", offer_from(ours)));
        auto answer = read_sdp(aiortc, "answer");
        ASSERT_TRUE(answer) << "aiortc sent no answer";
        apply_answer(ours, platform::text::base64_encode(*answer));
    }
    // The log is attached after negotiation but before the wait for open, so the "open" event and
    // every later message are recorded.
    auto log = test_support::ChannelLog::attach(channel);
    ASSERT_TRUE(connected(ours, 30s));
    ASSERT_TRUE(log->saw("open", 20s));

    // aiortc greets on every channel it sees open, then echoes what it gets.
    ASSERT_TRUE(log->messages.wait_size(3, 20s));
    auto got = log->messages.snapshot();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            same_bytes(got[i], test_support::aiortc_greeting(test_support::kAiortcGreetings[i])))
            << i;
    }
    // At 60000 bytes the message stays within the 65536 max-message-size checked above. Byte i is
    // (13i+5) mod 256: byte 0 is 5, and byte 20 is 265 mod 256 = 9.
    std::vector<uint8_t> ours_out(60000);
    for (size_t i = 0; i < ours_out.size(); ++i) {
        ours_out[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    ASSERT_TRUE(channel->send_binary(ours_out));
    // The echo is the fourth message, after the three greetings, and must match what was sent byte
    // for byte.
    ASSERT_TRUE(log->messages.wait_size(4, 20s));
    EXPECT_TRUE(same_bytes(log->messages.snapshot()[3], ours_out));
}

INSTANTIATE_TEST_SUITE_P(Roles, AiortcInteropTest,
                         ::testing::Values(AiortcRole::Offers, AiortcRole::Answers),
                         [](const auto& info) {
                             // The test output names the instances AiortcOffers and AiortcAnswers.
                             return info.param == AiortcRole::Offers ? "AiortcOffers"
                                                                     : "AiortcAnswers";
                         });

}  // namespace
}  // namespace webrtc_core_test
