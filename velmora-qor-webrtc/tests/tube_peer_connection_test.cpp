// A tube's peer connection as tube creation sets it up: what the set-up leaves in the tube, and
// what the tube's ICE handlers tell Python, the metrics and the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube/peer_connection_setup.hpp"
#include "velmora-qor-webrtc/tests/tube_pair_harness.hpp"

namespace tube_test {
namespace {

using namespace std::chrono_literals;
using IceState = platform::rtc::IceConnectionState;
using GatherState = platform::rtc::IceGatheringState;

// Drains every message already waiting on the receiver without blocking. It keeps the data of the
// connection_state_changed messages in arrival order and drops messages of any other kind, so
// calling it also empties the queue.
std::vector<std::string> state_signals(Receiver<SignalMessage>& rx) {
    std::vector<std::string> out;
    while (auto m = rx.try_recv()) {
        if (m->kind == "connection_state_changed") {
            out.push_back(m->data);
        }
    }
    return out;
}

// Secrets go in two ways: inside the protocol settings (password, callback_token) and as the token
// argument that make() passes. Every captured line is then checked for both raw values.
TEST_F(TubePair, SetUpStoresTheConnectionAndMovesTheTubeToConnecting) {
    REQUIRE_LOOPBACK_ONLY();
    // Verbose logging is on only while the tube is created, so that the set-up lines the checks
    // below look for are captured.
    set_verbose_logging(true);
    auto& end = make({.settings = {{"conversationType", "tunnel"},
                                   {"password", "pw-never-logged"},
                                   {"callback_token", kSecretToken}}});
    set_verbose_logging(false);
    ASSERT_NE(end.pc(), nullptr);
    EXPECT_EQ(status_of(end), TubeStatus::Connecting);
    EXPECT_EQ(end.tube->client_version.value, "ms16.5.0");
    EXPECT_EQ(end.pc()->tube_id, end.tube->id);
    EXPECT_EQ(end.pc()->conversation_id, "conv-t");
    // Scans every captured line, not just the expected ones, so a secret leaking into any other
    // message also fails the test.
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(line.message.find(kSecretToken), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("pw-never-logged"), std::string::npos) << line.message;
    }
    // The callback token is expected to appear only as [REDACTED] in the debug line, next to the
    // conversation id it is logged beside.
    EXPECT_TRUE(capture->has(
        kTubeTarget,
        "[TUBE_DEBUG] Tube " + end.tube->id +
            ": About to call setup_ice_candidate_handler. Callback token (used as conv_id "
            "before): [REDACTED] (conversation_id: conv-t)"));
    // The settings are expected to be printed with callback_token, conversationType and password
    // in that key order. Both secret values should be replaced by [redacted], in lower case,
    // unlike the debug line above.
    EXPECT_TRUE(capture->has(
        kTubeTarget,
        "Create_peer_connection protocol_settings (tube_id: " + end.tube->id +
            ", conversation_id: conv-t, protocol_settings: {\"callback_token\": \"[redacted]\", "
            "\"conversationType\": \"tunnel\", \"password\": \"[redacted]\"})"));
    EXPECT_TRUE(capture->has(kTubeTarget, "Updated tube status to: Connecting (tube_id: " +
                                              end.tube->id + ", conversation_id: conv-t)"));
}

// The tube is made without a peer connection, so the later create_peer_connection call is the
// first one. It runs on a fresh signal channel, with an empty token and empty settings.
TEST_F(TubePair, AClientVersionAlreadyHeldIsKept) {
    REQUIRE_LOOPBACK_ONLY();
    auto& end = make({.with_peer_connection = false});
    end.tube->client_version.value = "first";
    auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
    auto created = run(end.tube->create_peer_connection(
        platform::rtc::RtcConfiguration{}, true, false, false, tx, kTestConfig, "", "second", {}));
    ASSERT_TRUE(created.has_value()) << created.error();
    // A client version the tube already holds is not overwritten. The peer connection still
    // records the version passed to this call.
    EXPECT_EQ(end.tube->client_version.value, "first");
    EXPECT_EQ(end.pc()->client_version, "second");
}

// Each row feeds its states to the handler in order. Only Failed and Disconnected send a
// connection_state_changed signal, whose data is the state's name, and every state, signalled or
// not, logs exactly one "ICE connection state changed" line.
TEST_F(TubePair, IceConnectionStatesTellPythonOnlyOfFailureAndLoss) {
    REQUIRE_LOOPBACK_ONLY();
    auto& end = make();
    const struct {
        std::vector<IceState> states;
        std::vector<std::string> signals;
    } rows[] = {
        {{IceState::New}, {}},
        {{IceState::Checking}, {}},
        {{IceState::Connected}, {}},
        {{IceState::Completed}, {}},
        {{IceState::Closed}, {}},
        {{IceState::Failed}, {"failed"}},
        {{IceState::Disconnected}, {"disconnected"}},
        {{IceState::Failed, IceState::Disconnected}, {"failed", "disconnected"}},
    };
    const std::string ctx = "(tube_id: " + end.tube->id + ", conversation_id: conv-t)";
    for (const auto& row : rows) {
        capture->clear();
        (void)state_signals(*end.receiver);
        for (auto state : row.states) {
            run(handle_ice_connection_state_change(end.tube->id, end.tube->conversation_id,
                                                   *end.pc(), state));
        }
        EXPECT_EQ(state_signals(*end.receiver), row.signals);
        EXPECT_EQ(capture->containing(kTubeTarget, "ICE connection state changed").size(),
                  row.states.size());
    }
    // After the table, one Failed and one Disconnected are fed again to read their log levels:
    // Warn for failure, Info for disconnection.
    capture->clear();
    run(handle_ice_connection_state_change(end.tube->id, end.tube->conversation_id, *end.pc(),
                                           IceState::Failed));
    EXPECT_EQ(capture->level_of("ICE connection failed " + ctx), platform::log::Level::Warn);
    run(handle_ice_connection_state_change(end.tube->id, end.tube->conversation_id, *end.pc(),
                                           IceState::Disconnected));
    EXPECT_EQ(capture->level_of("ICE connection disconnected " + ctx), platform::log::Level::Info);
}

// The type comes from the first candidate line long enough to carry one. In the second row relay
// wins over a later host line, and a short line is skipped in favour of the next. Both \r\n and \n
// endings work. A candidate line with a leading space, an SDP without candidate lines and an empty
// string all give no type.
TEST(TubeCandidateTypes, FirstUsableCandidateLineGivesTheType) {
    const struct {
        std::string sdp;
        std::optional<std::string> type;
    } rows[] = {
        {"v=0\r\na=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n", "host"},
        {"a=candidate:1 1 udp 1 10.0.0.1 5000 typ relay raddr 1.2.3.4 rport 9\n"
         "a=candidate:2 1 udp 1 127.0.0.1 5001 typ host\n",
         "relay"},
        // Too short to name a type: the next line is read.
        {"a=candidate:1 1 udp 1 127.0.0.1 typ\r\na=candidate:2 1 udp 1 ::1 5 typ srflx\r\n",
         "srflx"},
        {"a=candidate:1 1 udp 1 127.0.0.1 typ\r\n", std::nullopt},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", std::nullopt},
        {"", std::nullopt},
        {" a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(first_candidate_type(row.sdp), row.type) << row.sdp;
    }
}

// The gathering handler is called directly and synchronously, so the collector's ICE stats can be
// read right after it.
TEST_F(TubePair, GatheringTimesAreRecordedUnderTheConversation) {
    REQUIRE_LOOPBACK_ONLY();
    auto& end = make({.conversation_id = "conv-gather", .with_peer_connection = false});
    auto ice_of = [](const std::string& conversation) {
        return metrics::METRICS_COLLECTOR()
            .get_metrics_snapshot()
            .connections.at(conversation)
            .webrtc_metrics.rtc_stats.ice_stats;
    };
    // The before and after readings bound both recorded times. This shows the times are taken from
    // the wall clock during these calls.
    const double before = wall_clock_millis();
    handle_ice_gathering_state_change(end.tube->id, end.tube->conversation_id,
                                      GatherState::Gathering);
    // A New state between Gathering and Complete must leave the first-candidate time no later than
    // the completion time.
    handle_ice_gathering_state_change(end.tube->id, end.tube->conversation_id, GatherState::New);
    handle_ice_gathering_state_change(end.tube->id, end.tube->conversation_id,
                                      GatherState::Complete);
    const double after = wall_clock_millis();
    auto ice = ice_of("conv-gather");
    ASSERT_TRUE(ice.first_candidate_time_ms && ice.gathering_complete_time_ms);
    EXPECT_GE(*ice.first_candidate_time_ms, before);
    EXPECT_LE(*ice.gathering_complete_time_ms, after);
    EXPECT_LE(*ice.first_candidate_time_ms, *ice.gathering_complete_time_ms);
    // The first-candidate time must have no fractional part.
    EXPECT_EQ(*ice.first_candidate_time_ms, std::floor(*ice.first_candidate_time_ms))
        << "whole milliseconds";

    // Without a conversation nothing is recorded, not even under the tube id.
    auto& bare = make({.conversation_id = std::nullopt, .with_peer_connection = false});
    // With no conversation id the handler still logs, showing "-" as the conversation, but adds no
    // metrics entry, not even one keyed by the tube id.
    handle_ice_gathering_state_change(bare.tube->id, std::nullopt, GatherState::Gathering);
    EXPECT_EQ(metrics::METRICS_COLLECTOR().get_metrics_snapshot().connections.count(bare.tube->id),
              0u);
    EXPECT_TRUE(capture->has(
        kTubeTarget, "ICE gathering started (tube_id: " + bare.tube->id + ", conversation_id: -)"));
}

// Server-mode a makes the offer. Both ends trickle, so candidates travel through the relays that
// negotiate() starts.
TEST_F(TubePair, ATrickledPairRecordsItsGatheringUnderEachConversation) {
    REQUIRE_LOOPBACK_ONLY();
    auto& a = make({.server_mode = true, .conversation_id = "conv-a"});
    auto& b = make({.conversation_id = "conv-b"});
    // Something to negotiate: the data section comes with the first data channel.
    auto dc = run(a.tube->create_data_channel("control", kTestConfig, "", "ms16.5.0"));
    ASSERT_TRUE(dc.has_value()) << dc.error();
    negotiate(a, b);
    ASSERT_TRUE(connected(a));
    ASSERT_TRUE(connected(b));
    // The collector's record is made afresh when the connection comes up, so the gathering it
    // saw is read from its lines: both sources of gathering times now share one clock, so every
    // duration it works out is a real one.
    const std::string collector = "velmora_qor_webrtc::metrics::collector";
    // The same checks run for each end under its own conversation id.
    for (auto* end : {&a, &b}) {
        const std::string conversation = *end->tube->conversation_id;
        const std::string ctx =
            "(tube_id: " + end->tube->id + ", conversation_id: " + conversation + ")";
        // Gathering may complete after the connection is up: its lines are waited for.
        EXPECT_TRUE(capture->wait_for(kTubeTarget, "ICE gathering started " + ctx));
        EXPECT_TRUE(capture->wait_for(kTubeTarget, "ICE gathering complete " + ctx));
        // A completion recorded after the record was made afresh has no start to count from and
        // names its timestamp instead of a duration; either form shows the completion.
        const std::string completed_part =
            "ICE gathering completed (conversation_id: " + conversation + ", ";
        EXPECT_TRUE(test_support::wait_until(
            [&] { return !capture->containing(collector, completed_part).empty(); },
            std::chrono::seconds(10)));
        auto completed = capture->containing(collector, completed_part);
        ASSERT_FALSE(completed.empty()) << conversation;
        // Each completion line must give a real duration or a timestamp. A duration printed as "-"
        // would mean the collector had no start time to count from.
        for (const auto& line : completed) {
            EXPECT_EQ(line.find("duration: -"), std::string::npos) << line;
        }
    }
}

// Without trickle the descriptions set during negotiation already hold every candidate. Because of
// that, the candidate types can be read from them once the pair is up.
TEST_F(TubePair, VerboseModeNamesTheCandidateTypesOnceConnected) {
    REQUIRE_LOOPBACK_ONLY();
    set_verbose_logging(true);
    // Without trickle every description carries its candidates.
    auto& a = make({.server_mode = true, .conversation_id = "conv-a", .trickle = false});
    auto& b = make({.conversation_id = "conv-b", .trickle = false});
    auto dc = run(a.tube->create_data_channel("control", kTestConfig, "", "ms16.5.0"));
    ASSERT_TRUE(dc.has_value()) << dc.error();
    negotiate(a, b);
    ASSERT_TRUE(connected(a));
    ASSERT_TRUE(connected(b));
    // On loopback both ends only gather host candidates, so each end reports host for local and
    // remote and no TURN.
    for (auto* end : {&a, &b}) {
        // The stack may go from checking straight to completed; the analysis belongs to the
        // connected state, so it is handed that state here, with the real descriptions in place.
        run(handle_ice_connection_state_change(end->tube->id, end->tube->conversation_id,
                                               *end->pc(), IceState::Connected));
        const std::string ctx = "(tube_id: " + end->tube->id +
                                ", conversation_id: " + *end->tube->conversation_id + ")";
        const std::string line = "Connection type: local=host remote=host " + ctx;
        EXPECT_TRUE(capture->has(kTubeTarget, line)) << line;
        EXPECT_EQ(capture->level_of(line), platform::log::Level::Info);
        // The log line's context repeats the tube and conversation ids, then adds the candidate
        // types and the TURN flag inside the same parentheses. The expected text therefore drops
        // ctx's closing parenthesis before appending them.
        EXPECT_TRUE(capture->has(kTubeTarget,
                                 "ICE candidates: local_type=host remote_type=host (no TURN) " +
                                     ctx.substr(0, ctx.size() - 1) +
                                     ", local_type: host, remote_type: host, using_turn: false)"));
    }
    set_verbose_logging(false);
}

}  // namespace
}  // namespace tube_test
