// The monitoring tasks beside a peer connection, read back from the log: the NAT keep-alive,
// the statistics task, the low-candidate watch, the connectivity diagnostics and the
// candidate-pair probe.
#include <gtest/gtest.h>

#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {
namespace {

using namespace std::chrono_literals;
using platform::async::Duration;
using test_support::LogCapture;

// peer() puts the keep-alive interval into the resource limits as peer_connection_duration, with a
// one-minute default.
class MonitoringTest : public CoreFixture {
  protected:
    CorePeer& peer(const std::string& tube, Duration keepalive = Duration::from_secs(60)) {
        ResourceLimits limits;
        limits.peer_connection_duration = keepalive;
        PeerConnectionOptions o;
        o.resource_manager = ResourceManager::create(limits);
        return make(tube, true, o);
    }
};

// With a 50 ms interval the keep-alive logs a state check and at least three ticks. It then stops
// by itself once it sees the stack connection Closed.
TEST_F(MonitoringTest, TheKeepAliveTicksAndStopsOnceTheConnectionIsClosed) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    // 50 ms is written as "every 0 seconds" and "interval_minutes: 0": both whole units round down
    // to zero.
    CorePeer& p = peer("keep", Duration::from_millis(50));
    ASSERT_TRUE(p.pc);
    start_nat_timeout_prevention(*p.pc);
    // The running flag is set as soon as start returns, before any tick.
    EXPECT_TRUE(p.pc->keepalive_running->load());
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "Connection state check (tube_id: keep, connection_state: New, "
                              "conversation_id: -)"));
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "NAT timeout prevention active - ensuring periodic activity every 0 "
                         "seconds (tube_id: keep, interval_minutes: 0, conversation_id: -)"));
    EXPECT_TRUE(test_support::wait_until([&] {
        return logs.count(kWebrtcCoreTarget,
                          "NAT timeout prevention tick - periodic activity to keep channel ping "
                          "system active (tube_id: keep, conversation_id: -)") >= 3;
    }));
    // Only the stack's own connection is closed here, not close_peer_connection, so the stop comes
    // from the task's own check of the state.
    run(p.pc->peer_connection->close());
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "NAT timeout prevention stopping - connection Closed is terminal "
                              "(tube_id: keep, conversation_id: -)"));
    EXPECT_TRUE(logs.wait_for(
        kWebrtcCoreTarget, "NAT timeout prevention stopped (tube_id: keep, conversation_id: -)"));
    // The final stopped line is written at Info level.
    EXPECT_EQ(logs.level_of("NAT timeout prevention stopped (tube_id: keep, conversation_id: -)"),
              platform::log::Level::Info);
}

// The default 60 s interval is written as 60 seconds and 1 minute, and the first state check comes
// without waiting a full interval.
TEST_F(MonitoringTest, TheKeepAliveDefaultIntervalIsAMinute) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    CorePeer& p = peer("minute");
    ASSERT_TRUE(p.pc);
    start_nat_timeout_prevention(*p.pc);
    EXPECT_TRUE(
        logs.wait_for(kWebrtcCoreTarget,
                      "NAT timeout prevention active - ensuring periodic activity every 60 "
                      "seconds (tube_id: minute, interval_minutes: 1, conversation_id: -)"));
    // The first tick comes at once.
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "Connection state check (tube_id: minute, connection_state: New, "
                              "conversation_id: -)"));
    // No close runs in this test, so the task is stopped by hand: the flag is cleared, then the
    // task in the slot is aborted.
    p.pc->keepalive_running->store(false);
    p.pc->keepalive_task->with([](auto& slot) { slot->abort(); });
}

// At a 30 ms interval, about three ticks pass in 100 ms without the task ending; setting only the
// closing flag, with no close, ends it at the next tick.
TEST_F(MonitoringTest, TheStatisticsTaskEndsAtTheFirstTickThatSeesTheClose) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    CorePeer& p = peer("stats");
    ASSERT_TRUE(p.pc);
    start_stats_collection(*p.pc, Duration::from_millis(30));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(logs.has(kWebrtcCoreTarget,
                          "Stats collection task finished (tube_id: stats, conversation_id: -)"));
    p.pc->is_closing->store(true);
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "Stats collection stopping due to connection closing (tube_id: "
                              "stats, conversation_id: -)"));
    EXPECT_TRUE(logs.wait_for(
        kWebrtcCoreTarget, "Stats collection task finished (tube_id: stats, conversation_id: -)"));
    // The slot keeps the finished task, and its is_finished becomes true.
    EXPECT_TRUE(test_support::wait_until(
        [&] { return p.pc->stats_task->with([](auto& slot) { return slot->is_finished(); }); }));
}

// Counts of 1 and 2 must warn and 3 must not; each first-candidate time is set to now, so the text
// reads "after 0s".
TEST_F(MonitoringTest, TheLowCandidateWatchWarnsOnlyForTwoOrFewer) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    struct Case {
        const char* tube;
        uint64_t count;
        bool warns;
    } cases[] = {{"low-1", 1, true}, {"low-2", 2, true}, {"low-3", 3, false}};
    for (const auto& c : cases) {
        CorePeer& p = peer(c.tube);
        ASSERT_TRUE(p.pc);
        p.pc->remote_candidate_count->store(c.count);
        p.pc->first_remote_candidate_ms->store(millis_since_base_instant());
        // Each watch checks after 20 ms; the 300 ms sleep below leaves room for all three.
        start_low_candidate_watch(*p.pc, Duration::from_millis(20));
    }
    std::this_thread::sleep_for(300ms);
    for (const auto& c : cases) {
        auto line = fmt::format(
            "[LOW_CANDIDATE_COUNT] Received only {} remote candidates after 0s (tube_id: {}) - "
            "connection may fail (conversation_id: -)",
            c.count, c.tube);
        EXPECT_EQ(logs.has(kWebrtcCoreTarget, line), c.warns) << c.tube;
    }
}

// A fresh connection with no remote side has no candidate pairs, so the diagnostics report zeros
// and the no-pairs warning; the post-flush check reports the count it was given.
TEST_F(MonitoringTest, DiagnosticsOfAConnectionWithoutPairsSayNoPairFormed) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    CorePeer& p = peer("diag");
    ASSERT_TRUE(p.pc);
    start_connectivity_debug(*p.pc);
    start_post_flush_check(*p.pc, 3);
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "[CONNECTIVITY_DEBUG] Data channel connectivity (tube_id: diag, "
                              "candidate_pairs: 0, data_channels: 0, ice_state: New, peer_state: "
                              "New, conversation_id: -)"));
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "[CONNECTIVITY_DEBUG] NO CANDIDATE PAIRS FORMED! Data channel "
                              "connectivity impossible. Check that both local and remote "
                              "candidates are being added. (tube_id: diag, conversation_id: -)"));
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "Triggered ICE connectivity check after flushing 3 buffered trickle "
                              "candidates (tube_id: diag, conversation_id: -)"));
}

// States from the statistics report map to names; "frozen" and the empty text both fall back to
// Unspecified.
TEST(CandidatePairStateNameTest, TheReportsStatesAreWrittenByName) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"waiting", "Waiting"},     {"in-progress", "InProgress"}, {"failed", "Failed"},
        {"succeeded", "Succeeded"}, {"frozen", "Unspecified"},     {"", "Unspecified"},
    };
    for (const auto& [state, name] : rows) {
        EXPECT_EQ(candidate_pair_state_name(state), name) << state;
    }
}

// Once the two peers are connected, every candidate-pair line written under verbose logging must
// show Succeeded.
TEST_F(MonitoringTest, VerboseDiagnosticsNameTheStateOfTheWorkingPair) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    CorePeer& a = peer("pair-a");
    CorePeer& b = peer("pair-b");
    ASSERT_TRUE(a.pc && b.pc);
    relay(a, b);
    relay(b, a);
    apply_answer(a, answer_from(b, offer_from(a)));
    ASSERT_TRUE(connected(a));
    const std::string prefix = "Candidate pair (tube_id: pair-a, pair_id: ";
    set_verbose_logging(true);
    start_connectivity_debug(*a.pc);
    bool written = test_support::wait_until(
        [&] { return !logs.containing(kWebrtcCoreTarget, prefix).empty(); });
    // Verbose logging is switched off before the assert, so a failure does not leave it on for
    // later tests.
    set_verbose_logging(false);
    ASSERT_TRUE(written);
    for (const auto& line : logs.containing(kWebrtcCoreTarget, prefix)) {
        EXPECT_TRUE(line.ends_with(", state: Succeeded, conversation_id: -)")) << line;
    }
}

// Only numeric addresses pass: IPv6 is taken with or without brackets, and "+9" is accepted as a
// port. 70000, -1 and an empty port are rejected. Names and an unclosed bracket fail with the
// invalid-address text rather than being resolved.
TEST_F(MonitoringTest, TheProbeTakesNumericAddressesOnlyAndNeverResolvesAName) {
    REQUIRE_LOOPBACK_ONLY();
    struct Case {
        std::string address, port;
        std::optional<std::string> error;
    } cases[] = {
        {"127.0.0.1", "9", std::nullopt},
        {"127.0.0.1", "+9", std::nullopt},
        {"[::1]", "9", std::nullopt},
        {"::1", "9", std::nullopt},
        {"127.0.0.1", "70000", "Invalid port number"},
        {"127.0.0.1", "-1", "Invalid port number"},
        {"127.0.0.1", "", "Invalid port number"},
        {"localhost", "9", "invalid IP address: localhost"},
        {"peer.example", "9", "invalid IP address: peer.example"},
        {"[127.0.0.1", "9", "invalid IP address: [127.0.0.1"},
    };
    for (const auto& c : cases) {
        auto r = run(probe_candidate_pair(c.address, c.port));
        if (c.error) {
            ASSERT_FALSE(r) << c.address << " " << c.port;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r) << c.address << " " << c.port << ": " << r.error();
        }
    }
}

// One remote candidate arrives before any description and is buffered. A later one is added
// directly, and an empty text ends the remote side's candidates. The gathering of this side's own
// candidates is then checked.
TEST_F(MonitoringTest, RemoteCandidatesBufferedAndAddedWriteTheirLines) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    CorePeer& a = peer("lines-a");
    CorePeer& b = peer("lines-b");
    ASSERT_TRUE(a.pc && b.pc);
    auto offer = run(create_session_description(a.pc, true));
    ASSERT_TRUE(offer);
    const std::string early = "candidate:7 1 udp 2130706431 127.0.0.2 40001 typ host";
    // b has applied neither description yet, so the candidate is buffered and the first buffer
    // total is 1.
    ASSERT_TRUE(run(add_ice_candidate(*b.pc, early)));
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "Descriptions not ready (local: false, remote: false), buffering incoming "
                         "ICE candidate (total buffered: 1) (tube_id: lines-b, candidate: " +
                             early + ", conversation_id: -)"));
    ASSERT_TRUE(run(set_remote_description(*b.pc, *offer, false)));
    // Two flushes race for the buffer: the description's own and the signalling-state handler's,
    // a task of its own started by the state change the description makes. Whichever takes the
    // candidate adds it; when the handler wins, the add ends after set_remote_description has
    // returned. Either way the candidate is flushed and added exactly once.
    const std::string flushing =
        "Flushing 1 buffered incoming ICE candidates (tube_id: lines-b, count: 1, "
        "conversation_id: -)";
    const std::string added =
        "Successfully added buffered incoming ICE candidate (tube_id: lines-b, candidate: " +
        early + ", index: 0, conversation_id: -)";
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget, flushing));
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget, added));
    // Whichever flush wins, each line appears exactly once.
    EXPECT_EQ(logs.count(kWebrtcCoreTarget, flushing), 1u);
    EXPECT_EQ(logs.count(kWebrtcCoreTarget, added), 1u);
    EXPECT_TRUE(logs.containing(kWebrtcCoreTarget,
                                "Failed to add buffered incoming ICE candidate (tube_id: lines-b")
                    .empty());
    const std::string later = "candidate:8 1 udp 2130706430 127.0.0.2 40002 typ host";
    ASSERT_TRUE(run(add_ice_candidate(*b.pc, later)));
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "Remote ICE candidate #1: typ=host family=ipv4 (tube_id: lines-b, "
                         "conversation_id: -)"));
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "[CANDIDATE_DEBUG] INCOMING candidate (tube_id: lines-b, type: host, ip: "
                         "127.0.0.2, port: 40002, protocol: udp, priority: 2130706430, "
                         "conversation_id: -)"));
    // The empty text ends the remote side's candidates and brings the low-count warning for the
    // single direct candidate.
    ASSERT_TRUE(run(add_ice_candidate(*b.pc, "")));
    EXPECT_TRUE(logs.has(kWebrtcCoreTarget,
                         "[LOW_CANDIDATE_COUNT] Remote peer sent only 1 candidates - connection "
                         "quality may be degraded (tube_id: lines-b, conversation_id: -)"));
    // Only the directly added candidate is counted: the count is 1, and the first-candidate time
    // has been recorded.
    EXPECT_EQ(b.pc->remote_candidate_count->load(), 1u);
    EXPECT_NE(b.pc->first_remote_candidate_ms->load(), 0u);
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "Signaling state changed to: HaveRemoteOffer (tube_id: lines-b, "
                              "conversation_id: -)"));

    // This side's candidates: the first starts the gathering, each is written as OUTGOING.
    EXPECT_TRUE(logs.wait_for(kWebrtcCoreTarget,
                              "ICE gathering started (tube_id: lines-a, conversation_id: -)"));
    EXPECT_TRUE(test_support::wait_until([&] {
        return !logs.containing(kWebrtcCoreTarget,
                                "ICE gathering complete (tube_id: lines-a, total_candidates: ")
                    .empty();
    }));
    auto outgoing = logs.containing(
        kWebrtcCoreTarget, "[CANDIDATE_DEBUG] OUTGOING candidate (tube_id: lines-a, type: host, ");
    // Every local candidate here is a host candidate, so the OUTGOING host lines must match the
    // local count one for one.
    EXPECT_EQ(outgoing.size(), a.pc->local_candidate_count->load());
    for (const auto& line : outgoing) {
        EXPECT_TRUE(line.ends_with(", conversation_id: -)")) << line;
    }
}

}  // namespace
}  // namespace webrtc_core_test
