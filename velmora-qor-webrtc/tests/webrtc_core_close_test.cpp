// The close of a peer connection on real connections: what it stops and gives back, a second
// close that does nothing, a close before any connection, and a stack close that never ends.
#include <thread>

#include <gtest/gtest.h>

#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

// Fixture whose SetUp obtains the log capture before the base SetUp creates the four-thread
// runtime, so every line written by the runtime and by peers made later is recorded.
class CloseTest : public CoreFixture {
  protected:
    void SetUp() override {
        LogCapture::get();  // before anything logs
        CoreFixture::SetUp();
    }
};

// Looks for this exact message under the core's log target only; lines under other targets, such
// as the network monitor's, need the capture itself.
bool has_line(const std::string& message) {
    return LogCapture::get().has(kWebrtcCoreTarget, message);
}

// Sets up each resource a close should give back (a live connection, a metrics entry, keep-alive
// and statistics tasks, a tube callback, an ICE restart awaiting its answer), checks that each is
// gone and logged, then checks that a second close adds no line for the tube.
TEST_F(CloseTest, TheFirstCloseStopsAndGivesBackEverythingAndASecondDoesNothing) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    PeerConnectionOptions o;
    // Only a carries a conversation id, so every expected line names conv-close, and the metrics
    // entry is registered under that same key.
    o.conversation_id = "conv-close";
    CorePeer& a = make("close-a", true, o);
    CorePeer& b = make("close-b", true);
    ASSERT_TRUE(a.pc && b.pc);
    // Both relays start before the offer exists, so candidates gathered from the offer onwards
    // reach the other side.
    relay(a, b);
    relay(b, a);
    // Full base64 round trip: a's offer is applied and answered by b, and b's answer is applied
    // back at a.
    apply_answer(a, answer_from(b, offer_from(a)));
    ASSERT_TRUE(connected(a));
    metrics::METRICS_COLLECTOR().register_connection("conv-close", "close-a");
    start_nat_timeout_prevention(*a.pc);
    start_stats_collection(*a.pc);
    a.pc->network_integration->register_tube("close-a", [] {});
    // The restart leaves a awaiting an answer, a state the close must clear.
    ASSERT_TRUE(run(restart_ice_with_circuit_breaker(*a.pc, true)));
    ASSERT_TRUE(a.pc->ice_restart_awaiting_answer());

    auto closed = run(close_peer_connection(*a.pc));
    ASSERT_TRUE(closed) << closed.error();
    // The closing flags stay set after the close, while the keep-alive's running flag is cleared.
    EXPECT_TRUE(a.pc->is_closing->load());
    EXPECT_TRUE(a.pc->close_started->load());
    EXPECT_FALSE(a.pc->keepalive_running->load());
    // Each slot is read through with, which hands the held optional to the lambda; an empty
    // optional means no task is left behind in the slot.
    EXPECT_FALSE(a.pc->keepalive_task->with([](auto& t) { return t.has_value(); }));
    EXPECT_FALSE(a.pc->stats_task->with([](auto& t) { return t.has_value(); }));
    EXPECT_FALSE(a.pc->ice_agent_permit->with([](auto& p) { return p.has_value(); }));
    EXPECT_EQ(a.pc->network_integration->tube_callbacks().contains("close-a"), false);
    EXPECT_FALSE(metrics::METRICS_COLLECTOR().get_connection_metrics("conv-close"));
    EXPECT_EQ(a.pc->peer_connection->connection_state(), rtc::PeerConnectionState::Closed);
    EXPECT_FALSE(a.pc->ice_restart_awaiting_answer());
    // Only presence is checked; the order in which the close writes these lines is not.
    for (const char* line : {
             "Keepalive task stopped and cleaned up (tube_id: close-a, conversation_id: "
             "conv-close)",
             "NAT timeout prevention stopped (tube_id: close-a, conversation_id: conv-close)",
             "Unregistered monitoring connection from metrics (tube_id: close-a, "
             "conversation_id: conv-close)",
             "Stats collection task stopped and cleaned up (tube_id: close-a, conversation_id: "
             "conv-close)",
             "Monitoring systems stopped for tube close-a (conversation_id: conv-close)",
             "Explicitly dropping ICE agent guard to ensure resource cleanup (tube_id: close-a, "
             "conversation_id: conv-close)",
         }) {
        EXPECT_TRUE(has_line(line)) << line;
    }
    // The tube's unregistration is written under the network monitor's target, which has_line does
    // not search.
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Unregistered tube close-a from network change notifications "
                         "(conversation_id: conv-close)"));

    // The peer learns of it: its connection does not stay up.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            // Any state other than Connected passes, so Disconnected, Failed and Closed are all
            // accepted within the 20 s limit.
            return b.pc->peer_connection->connection_state() != rtc::PeerConnectionState::Connected;
        },
        20s));

    // Counts core-target lines that contain the tube id; conv-close does not contain close-a, so
    // only this tube's lines are counted.
    auto of_this_tube = [&] { return logs.containing(kWebrtcCoreTarget, "close-a").size(); };
    // Work begun before the close may still log (the check that follows a flush of buffered
    // candidates waits 100 ms first): the second close is judged once the tube's lines settle.
    auto settled = [&] {
        // A sample, a 300 ms pause and a second sample; wait_until retries this for up to 10 s
        // until a whole pause passes with no new line.
        const size_t lines = of_this_tube();
        std::this_thread::sleep_for(300ms);
        return of_this_tube() == lines;
    };
    ASSERT_TRUE(test_support::wait_until(settled, 10s));
    auto lines_before = of_this_tube();
    // The second close must still succeed and must write nothing for the tube.
    auto again = run(close_peer_connection(*a.pc));
    EXPECT_TRUE(again);
    EXPECT_EQ(of_this_tube(), lines_before);
}

// Two peers closed straight after creation, one without a conversation id and one with, so each
// stage reports what it had to stop.
TEST_F(CloseTest, BeforeAnyConnectionTheCloseSaysWhatWasNotThere) {
    REQUIRE_LOOPBACK_ONLY();
    struct Case {
        const char* tube;
        std::optional<std::string> conversation;
    } cases[] = {{"early-plain", std::nullopt}, {"early-conv", "conv-early"}};
    for (const auto& c : cases) {
        PeerConnectionOptions o;
        o.conversation_id = c.conversation;
        CorePeer& p = make(c.tube, true, o);
        ASSERT_TRUE(p.pc);
        // A missing conversation id is written as "-" in every line, so the expected texts are
        // built the same way.
        std::string conversation = c.conversation.value_or("-");
        auto closed = run(close_peer_connection(*p.pc));
        ASSERT_TRUE(closed) << c.tube << ": " << closed.error();
        EXPECT_TRUE(has_line(
            fmt::format("No active keepalive task to stop (tube_id: {}, conversation_id: {})",
                        c.tube, conversation)))
            << c.tube;
        // Statistics were never started, so no stopped line may appear for either tube.
        EXPECT_FALSE(has_line(fmt::format(
            "Stats collection task stopped and cleaned up (tube_id: {}, conversation_id: {})",
            c.tube, conversation)))
            << c.tube;
        // The metrics line is expected exactly when a conversation id is set: true for early-conv,
        // false for early-plain.
        EXPECT_EQ(has_line(fmt::format("Unregistered monitoring connection from metrics (tube_id: "
                                       "{}, conversation_id: {})",
                                       c.tube, conversation)),
                  c.conversation.has_value())
            << c.tube;
        EXPECT_TRUE(has_line(fmt::format(
            "Monitoring systems stopped for tube {} (conversation_id: {})", c.tube, conversation)))
            << c.tube;
        // The stack connection ends Closed even though it never connected.
        EXPECT_EQ(p.pc->peer_connection->connection_state(), rtc::PeerConnectionState::Closed)
            << c.tube;
    }
}

TEST_F(CloseTest, AStackCloseThatNeverEndsGivesTheTimeoutTextWithinTheLimit) {
    REQUIRE_LOOPBACK_ONLY();
    // Set with overwrite before the peers are made and never unset here; the one-second limit
    // gives the "within 1s" text and the timing bounds below.
    setenv("VELMORA_OSTREL_PEER_CONNECTION_CLOSE_TIMEOUT_SECS", "1", 1);
    auto& logs = LogCapture::get();
    CorePeer& a = make("hang-a", true);
    CorePeer& b = make("hang-b", true);
    ASSERT_TRUE(a.pc && b.pc);
    // Each connection's executor is occupied by a task that waits for release_held, so a stack
    // close posted there cannot start.
    hold_context(a);
    hold_context(b);

    auto t0 = std::chrono::steady_clock::now();
    auto closed = run(close_peer_connection(*a.pc));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Peer connection close operation timed out for tube hang-a");
    // The close must wait roughly the full second: at least 900 ms, and under 4 s.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
    auto warned =
        logs.containing(kWebrtcCoreTarget, "Close operation timed out for peer connection.");
    // Exactly one timeout warning; its text carries the limit and ends with the tube and the "-"
    // of a missing conversation.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("within 1s"), std::string::npos) << warned[0];
    EXPECT_TRUE(warned[0].ends_with("(tube_id: hang-a, conversation_id: -)")) << warned[0];
    // Every stage before the stack's close ran all the same.
    EXPECT_FALSE(a.pc->ice_agent_permit->with([](auto& p) { return p.has_value(); }));

    // The tube's close of the connection it took out of its slot is bounded the same way, and an
    // empty slot closes nothing.
    t0 = std::chrono::steady_clock::now();
    // b's slot pointer is handed over whole; the same limit applies, and the error names hang-b.
    auto taken = run(close_taken_peer_connection(b.pc));
    took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Peer connection close operation timed out for tube hang-b");
    EXPECT_LT(took, 4s);
    // A null connection closes nothing and succeeds.
    EXPECT_TRUE(run(close_taken_peer_connection(nullptr)));

    // Released, the abandoned stack close still finishes its work.
    release_held();
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            return a.pc->peer_connection->connection_state() == rtc::PeerConnectionState::Closed;
        },
        10s));
}

}  // namespace
}  // namespace webrtc_core_test
