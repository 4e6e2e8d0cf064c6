// The peer's descriptions and candidates as they reach a tube: the [SDP_DEBUG] lines, and the
// one failure text the tube gives tube creation and the bindings to wrap.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/rtc/sdp/session_description.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/tube/remote_signalling.hpp"
#include "velmora-qor-webrtc/tests/tube_pair_harness.hpp"

namespace tube_test {
namespace {

// Drives set_remote_description and add_ice_candidate on tubes made by the TubePair harness, and
// checks the [SDP_DEBUG] lines, their levels and the exact error text each refusal returns. The
// three helpers rebuild the expected debug messages from a tube's id and server mode, always with
// conversation "conv-t". One test applies a real offer and answer between two ends; a table of
// refusals then checks that each gives one error string while the debug lines are still written
// first.
std::string sdp_debug_called(const TubeEnd& end, bool is_answer, size_t length) {
    return fmt::format(
        "[SDP_DEBUG] set_remote_description called (tube_id: {}, conversation_id: conv-t, "
        "is_answer: {}, is_server_mode: {}, sdp_length: {})",
        end.tube->id, is_answer, end.tube->is_server_mode, length);
}

std::string with_channel(const TubeEnd& end) {
    return "[SDP_DEBUG] SDP contains data channel (m=application) - on_data_channel should fire "
           "(tube_id: " +
           end.tube->id + ", conversation_id: conv-t)";
}

std::string without_channel(const TubeEnd& end) {
    return "[SDP_DEBUG] SDP does NOT contain data channel (m=application) - on_data_channel will "
           "not fire (tube_id: " +
           end.tube->id + ", conversation_id: conv-t)";
}

// The offerer runs in server mode, so the debug line written on its side carries is_server_mode
// from that tube.
TEST_F(TubePair, TheTubeLogsWhatItIsGivenAndAppliesTheOffer) {
    REQUIRE_LOOPBACK_ONLY();
    auto& offerer = make({.server_mode = true});
    auto& answerer = make();
    auto offer = run(create_session_description(offerer.pc(), true));
    ASSERT_TRUE(offer) << offer.error();
    // Applied as an offer, so the answerer's connection must then wait with a remote offer.
    auto applied = run(set_remote_description(answerer.tube, *offer, false));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(answerer.pc()->peer_connection->signaling_state(),
              platform::rtc::SignalingState::HaveRemoteOffer);
    // The logged sdp_length is the size of the offer text, written at Debug level.
    EXPECT_EQ(capture->level_of(sdp_debug_called(answerer, false, offer->size())),
              platform::log::Level::Debug);
    EXPECT_TRUE(capture->has(kTubeTarget, with_channel(answerer)));
    EXPECT_FALSE(capture->has(kTubeTarget, without_channel(answerer)));

    // The answer completes the offerer's side: is_answer and the server mode are written.
    auto answer = run(create_session_description(answerer.pc(), false));
    ASSERT_TRUE(answer) << answer.error();
    // Passing is_answer true moves the offerer out of its local-offer state.
    ASSERT_TRUE(run(set_remote_description(offerer.tube, *answer, true)));
    EXPECT_TRUE(capture->has(kTubeTarget, sdp_debug_called(offerer, true, answer->size())));
}

// Each case builds a new end, so a flag set by one case cannot reach the next.
TEST_F(TubePair, EachRefusalGivesTheTubesOneText) {
    REQUIRE_LOOPBACK_ONLY();
    auto& offerer = make({.server_mode = true});
    auto offer = run(create_session_description(offerer.pc(), true));
    ASSERT_TRUE(offer) << offer.error();
    // Readable, but without the ICE credentials and fingerprint the stack needs.
    const std::string bare =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP "
        "webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    // The parser's own error text for "not sdp" is reused so the expected message follows its
    // wording.
    auto parse_error = platform::rtc::sdp::SessionDescription::parse(
        platform::rtc::sdp::SdpType::Offer, "not sdp");
    ASSERT_FALSE(parse_error);

    struct Case {
        const char* name;
        EndOptions options;
        std::function<void(TubeEnd&)> prepare;
        std::string sdp;
        bool is_answer;
        // "{id}" stands for the tube's id; a text ending in "..." is matched as a prefix.
        std::string error;
    } cases[] = {
        {"no peer connection",
         {.with_peer_connection = false},
         nullptr,
         *offer,
         false,
         "No peer connection available"},
        {"closing",
         {},
         [](TubeEnd& e) { e.pc()->is_closing->store(true); },
         *offer,
         false,
         R"(Failed to set remote description: ConnectionClosing { tube_id: "{id}" })"},
        {"unreadable",
         {},
         nullptr,
         "not sdp",
         false,
         "Failed to set remote description: Unknown { tube_id: \"unknown\", reason: " +
             platform::text::quoted("Failed to create session description: " +
                                    parse_error.error().text) +
             " }"},
        {"answer while stable",
         {},
         nullptr,
         *offer,
         true,
         R"(Failed to set remote description: Unknown { tube_id: "unknown", reason: "Invalid signaling state transition from Stable applying remote answer" })"},
        {"refused by the stack",
         {},
         nullptr,
         bare,
         false,
         R"(Failed to set remote description: RemoteDescriptionFailed { tube_id: "{id}", reason: "Failed to set remote description: ...)"},
    };
    // "{id}" is replaced once by the tube's id; a trailing "..." turns the comparison into a
    // prefix match.
    for (auto& c : cases) {
        auto& end = make(c.options);
        if (c.prepare) {
            c.prepare(end);
        }
        auto applied = run(set_remote_description(end.tube, c.sdp, c.is_answer));
        ASSERT_FALSE(applied) << c.name;
        std::string want = c.error;
        if (auto at = want.find("{id}"); at != std::string::npos) {
            want.replace(at, 4, end.tube->id);
        }
        if (want.ends_with("...")) {
            want.resize(want.size() - 3);
            EXPECT_TRUE(applied.error().starts_with(want)) << c.name << ": " << applied.error();
        } else {
            EXPECT_EQ(applied.error(), want) << c.name;
        }
        // The diagnostics come first, whatever follows.
        EXPECT_TRUE(capture->has(kTubeTarget, sdp_debug_called(end, c.is_answer, c.sdp.size())))
            << c.name;
        // The debug line says whether an on_data_channel event should follow, judged by whether
        // "m=application" appears anywhere in the text.
        bool data_channel = c.sdp.find("m=application") != std::string::npos;
        EXPECT_EQ(capture->has(kTubeTarget, with_channel(end)), data_channel) << c.name;
        EXPECT_EQ(capture->has(kTubeTarget, without_channel(end)), !data_channel) << c.name;
        // The missing-channel line is a warning, not debug.
        if (!data_channel) {
            EXPECT_EQ(capture->level_of(without_channel(end)), platform::log::Level::Warn);
        }
        // The closing flag set by the "closing" case is cleared so the end is not left marked
        // closing.
        if (auto pc = end.pc()) {
            pc->is_closing->store(false);
        }
    }
}

// A candidate needs the tube's peer connection; one added before any remote description is held in
// the pending buffer.
TEST_F(TubePair, ACandidateNeedsTheTubesPeerConnection) {
    REQUIRE_LOOPBACK_ONLY();
    const std::string candidate = "candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host";
    auto& bare = make({.with_peer_connection = false});
    auto refused = run(add_ice_candidate(bare.tube, candidate));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No peer connection available");

    auto& end = make();
    // The buffer must then hold exactly this one candidate.
    ASSERT_TRUE(run(add_ice_candidate(end.tube, candidate)));
    EXPECT_TRUE(end.pc()->pending_remote_candidates->with(
        [&](const RemoteCandidateBuffer& b) { return b.candidates == std::vector{candidate}; }));
    end.pc()->is_closing->store(true);
    auto closing = run(add_ice_candidate(end.tube, candidate));
    // The flag is cleared before the assertions, so a failing ASSERT cannot return with the end
    // still marked closing.
    end.pc()->is_closing->store(false);
    ASSERT_FALSE(closing);
    EXPECT_EQ(closing.error(), "Ignoring ice_candidate, The connection is closing");
}

}  // namespace
}  // namespace tube_test
