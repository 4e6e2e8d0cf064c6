// ICE restarts between real peers on loopback: asked for by Python (the offer comes back, the
// answer completes it), started on the tube's behalf (the offer goes out as a signal, a missing
// answer closes the tube), refused by the breaker, limited in time, and with fresh relay
// credentials from the router before a relayed connection restarts.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/rtc/sdp/session_description.hpp"
#include "platform/text/text.hpp"
#include "test-support/coturn.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/health_calls.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {

using test_support::CloseRequest;
using test_support::FakeTube;
using test_support::FakeTubeRegistry;

namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

// Holds the breaker's four request counters. The defaulted == lets EXPECT_EQ compare whole sets,
// and PrintTo shows them when a comparison fails.
struct BreakerCounts {
    uint64_t total, successes, failures, timeouts;
    bool operator==(const BreakerCounts&) const = default;
};
void PrintTo(const BreakerCounts& c, std::ostream* os) {
    *os << "{total " << c.total << ", successes " << c.successes << ", failures " << c.failures
        << ", timeouts " << c.timeouts << "}";
}

// Each atomic is loaded separately, so the result is not one consistent snapshot while a restart
// is running.
BreakerCounts breaker_counts(const WebRtcPeerConnection& pc) {
    const auto& s = pc.circuit_breaker.metrics();
    return {s.total_requests.load(), s.successful_requests.load(), s.failed_requests.load(),
            s.timeouts.load()};
}

// Reads the restart-attempt count under the state's own guard.
uint32_t restart_attempts(const WebRtcPeerConnection& pc) {
    return pc.ice_restart_state->with([](uint32_t n) { return n; });
}

// Takes the ICE ufrag of the first media section. It returns an empty string when parsing fails,
// so two failed parses would compare equal.
std::string ufrag_of(const std::string& sdp) {
    auto parsed = rtc::sdp::SessionDescription::parse(rtc::sdp::SdpType::Offer, sdp);
    return parsed ? parsed->ice_credentials(parsed->media.front()).ufrag : std::string();
}

// Numbered messages whose bytes follow from their number.
std::vector<uint8_t> restart_message(uint32_t n, size_t size) {
    // The body depends on both n and the index. For example, with n = 0, byte 1 is 7 and byte 2 is
    // 14.
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < size; ++i) {
        body[i] = static_cast<uint8_t>((n * 131 + i * 7 + i / 253) & 0xFF);
    }
    // The first four bytes are then overwritten with n in native byte order. Every message is
    // therefore distinct, and size must be at least 4.
    std::memcpy(body.data(), &n, sizeof n);
    return body;
}

// Sends numbered messages from a thread of its own until stopped.
class RestartStream {
  public:
    // The thread starts in the constructor, so sending begins as soon as the object exists.
    RestartStream(std::shared_ptr<rtc::DataChannel> ch, size_t size)
        : ch_(std::move(ch)), size_(size) {
        thread_ = std::thread([this] {
            while (running_) {
                // sent_ advances only on a successful send, so a refused message is retried with
                // the same number. The sequence that is sent therefore stays 0 to sent - 1 with no
                // gaps.
                if (ch_->send_binary(restart_message(sent_.load(), size_))) {
                    ++sent_;
                }
                // The 3 ms pause paces the stream so it keeps running across the restart without
                // flooding the channel.
                std::this_thread::sleep_for(3ms);
            }
        });
    }
    // stop must run at most once, because join on a finished thread would throw. The destructor
    // guards this with joinable.
    uint32_t stop() {
        running_ = false;
        thread_.join();
        return sent_;
    }
    // The destructor stops the thread if a failed assertion leaves the scope early, so the thread
    // never outlives the channel it sends on.
    ~RestartStream() {
        if (thread_.joinable()) {
            stop();
        }
    }

  private:
    std::shared_ptr<rtc::DataChannel> ch_;
    size_t size_;
    // Both fields are atomics because the sending thread and the test thread both touch them.
    std::atomic<bool> running_{true};
    std::atomic<uint32_t> sent_{0};
    std::thread thread_;
};

// Waits until exactly sent messages have arrived, then checks that message i equals
// restart_message(i). Any loss, duplicate or reordering across the restart fails.
void expect_all_in_order(test_support::ChannelLog& log, uint32_t sent, size_t size) {
    ASSERT_TRUE(log.messages.wait_size(sent, 20s))
        << log.messages.size() << " of " << sent << " arrived";
    auto got = log.messages.snapshot();
    ASSERT_EQ(got.size(), sent);
    for (uint32_t i = 0; i < sent; ++i) {
        ASSERT_TRUE(same_bytes(got[i], restart_message(i, size))) << "message " << i;
    }
}

class RestartTest : public CoreFixture {
  protected:
    // The log capture is set up first so it sees everything the fixture and the peers log. The
    // fake registry is installed after the base setup.
    void SetUp() override {
        LogCapture::get();  // before anything logs
        CoreFixture::SetUp();
        registry = FakeTubeRegistry::install();
    }

    // Two trickle peers connected through what Python carries, `a` held by a tube.
    std::pair<CorePeer*, CorePeer*> connected_pair(const std::string& a_id,
                                                   PeerConnectionOptions a_options = {},
                                                   PeerConnectionOptions b_options = {}) {
        // a uses the given id and b uses the id with "-peer" appended. Only a is registered as a
        // tube, so restart_ice(a_id) reaches a.
        CorePeer& a = make(a_id, true, std::move(a_options));
        CorePeer& b = make(a_id + "-peer", true, std::move(b_options));
        // EXPECT is used here instead of ASSERT because the helper returns a value. On failure it
        // returns a null pair, which callers assert on.
        EXPECT_TRUE(a.pc && b.pc);
        if (!a.pc || !b.pc) {
            return {nullptr, nullptr};
        }
        tube = registry->add(a_id, a.pc);
        relay(a, b);
        relay(b, a);
        apply_answer(a, answer_from(b, offer_from(a)));
        EXPECT_TRUE(connected(a));
        EXPECT_TRUE(connected(b));
        return {&a, &b};
    }

    std::shared_ptr<FakeTubeRegistry> registry;
    std::shared_ptr<FakeTube> tube;
};

TEST_F(RestartTest, APythonRestartKeepsTheChannelsBytesExactAndCountsOnlyTheAnswer) {
    REQUIRE_LOOPBACK_ONLY();
    auto [a, b] = connected_pair("py-a");
    ASSERT_TRUE(a && b);
    auto mine = run(create_reliable_data_channel(a->pc->peer_connection, "steady"));
    ASSERT_TRUE(mine);
    auto my_log = test_support::ChannelLog::attach(*mine);
    ASSERT_TRUE(b->incoming->wait_size(1));
    auto theirs = b->incoming->snapshot().front();
    auto their_log = test_support::ChannelLog::attach(theirs);
    ASSERT_TRUE(my_log->saw("open"));
    auto before = run(a->pc->peer_connection->local_description());
    ASSERT_TRUE(before);

    constexpr size_t kSize = 3000;
    uint32_t sent = 0;
    {
        // The stream is already sending when the restart begins, and it keeps sending throughout.
        RestartStream there(*mine, kSize);
        std::this_thread::sleep_for(150ms);
        // A Python-requested restart returns the offer as base64 instead of sending it as a
        // signal.
        auto offer64 = run(restart_ice("py-a"));
        ASSERT_TRUE(offer64) << offer64.error();
        auto offer = platform::text::base64_decode(*offer64).first;
        // The restart offer leaves as the stack made it: new credentials, no rewrite.
        EXPECT_EQ(offer.find("a=velmora-webrtc:"), std::string::npos);
        EXPECT_NE(ufrag_of(offer), ufrag_of(before->sdp));
        EXPECT_EQ(restart_attempts(*a->pc), 1u);
        // Made, not yet answered: nothing recorded either way.
        EXPECT_EQ(breaker_counts(*a->pc), (BreakerCounts{1, 0, 0, 0}));
        // This path marks the restart as awaiting an answer but leaves ice_restart_in_progress
        // unset. The network-change path below does set that flag.
        EXPECT_TRUE(a->pc->ice_restart_awaiting_answer());
        EXPECT_FALSE(a->pc->ice_restart_in_progress->load());

        auto answer64 = answer_from(*b, *offer64);
        apply_answer(*a, answer64);
        // Applying the answer is what records the success.
        EXPECT_EQ(breaker_counts(*a->pc), (BreakerCounts{1, 1, 0, 0}));
        EXPECT_FALSE(a->pc->ice_restart_awaiting_answer());
        // 500 ms more of traffic crosses the new path before the count is taken.
        std::this_thread::sleep_for(500ms);
        sent = there.stop();
    }
    expect_all_in_order(*their_log, sent, kSize);
    ASSERT_TRUE(connected(*a));
    // And back, after the switch.
    auto back = restart_message(77, 65536);
    ASSERT_TRUE(theirs->send_binary(back));
    ASSERT_TRUE(my_log->messages.wait_size(1, 20s));
    EXPECT_TRUE(same_bytes(my_log->messages.snapshot()[0], back));
    // A wait of 0 ms checks only what has been logged so far.
    EXPECT_FALSE(my_log->saw("close", 0ms));
    // A second answer to the same restart counts nothing more.
    a->pc->complete_ice_restart();
    EXPECT_EQ(breaker_counts(*a->pc).successes, 1u);
}

TEST_F(RestartTest, WhatPythonHearsWhenARestartCannotBeMadeAndFiveFailuresOpenTheBreaker) {
    REQUIRE_LOOPBACK_ONLY();
    // plain is non-trickle, so every restart on it is refused.
    CorePeer& plain = make("no-trickle", false);
    ASSERT_TRUE(plain.pc);
    registry->add("no-trickle", plain.pc);
    // The slot exists but holds no connection, which gives a different error from an unknown tube.
    registry->add("empty-slot", nullptr);
    struct Case {
        std::string tube;
        std::string error;
    } cases[] = {
        {"missing", "Tube not found: missing"},
        {"empty-slot", "ICE restart failed: No peer connection available for ICE restart"},
    };
    for (const auto& c : cases) {
        auto r = run(restart_ice(c.tube));
        ASSERT_FALSE(r) << c.tube;
        EXPECT_EQ(r.error(), c.error);
    }
    const std::string refused_trickle =
        "ICE restart failed: ICE restart operation failed: ICE restart requires trickle ICE to be "
        "enabled for proper signaling";
    // Five refused attempts are each recorded as a failure, and together they open the breaker.
    for (int i = 0; i < 5; ++i) {
        auto r = run(restart_ice("no-trickle"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), refused_trickle) << "attempt " << i;
    }
    // The sixth attempt is refused by the open breaker before the trickle check runs.
    auto r = run(restart_ice("no-trickle"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ICE restart failed: ICE restart circuit breaker is open");
    // Refusals count as requests only; the trickle check comes before an attempt is counted.
    EXPECT_EQ(breaker_counts(*plain.pc), (BreakerCounts{6, 0, 5, 0}));
    EXPECT_EQ(restart_attempts(*plain.pc), 0u);
    EXPECT_TRUE(LogCapture::get().has(
        kWebrtcCoreTarget,
        "Protected ICE restart blocked \u2014 circuit open after 5 failures (tube_id: "
        "no-trickle, conversation_id: -)"));
}

TEST_F(RestartTest, APythonRestartLeftUnansweredCountsAFailureAndLeavesTheTubeAlone) {
    REQUIRE_LOOPBACK_ONLY();
    // Python delivers its own offers, so a missing answer closes nothing; but it is a failed
    // restart, and a half-open trial left waiting for ever would keep the breaker from closing.
    setenv("VELMORA_OSTREL_ICE_RESTART_ANSWER_TIMEOUT_SECS", "1", 1);
    CorePeer& a = make("unanswered", true);
    ASSERT_TRUE(a.pc);
    registry->add("unanswered", a.pc);
    ASSERT_TRUE(run(restart_ice("unanswered")));
    EXPECT_EQ(breaker_counts(*a.pc), (BreakerCounts{1, 0, 0, 0}));
    // The missing answer is recorded as one failure within the 5 s allowed.
    ASSERT_TRUE(test_support::wait_until([&] { return breaker_counts(*a.pc).failures == 1; }, 5s));
    EXPECT_FALSE(a.pc->ice_restart_awaiting_answer());
    // The extra 200 ms gives any close request time to appear before checking that none did.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(registry->close_requests->size(), 0u);
    EXPECT_FALSE(a.pc->is_closing->load());
    // No timeout is recorded: the unanswered restart counts only as a failure.
    EXPECT_EQ(breaker_counts(*a.pc), (BreakerCounts{1, 0, 1, 0}));
}

TEST_F(RestartTest, OfferWorkPastTheBreakersLimitFailsAsATimeOut) {
    REQUIRE_LOOPBACK_ONLY();
    // The router's credentials path is scripted to reply only after a 3 s delay.
    auto& router = router_test::StandInRouter::get();
    router_test::runtime();  // the HTTP client before this test's runtime, trusting the router
    auto device = router.new_device();
    // The credential refresh waits on a router that answers late.
    router.server().script(
        router_test::kCredsPath,
        nlohmann::json::array(
            {{{"status", 200}, {"delay", 3}, {"body", R"({"username":"u","password":"p"})"}}}));
    PeerConnectionOptions o;
    o.vlt_config = device.config();
    CorePeer& a = make("slow-a", true, o);
    ASSERT_TRUE(a.pc);
    auto config = CircuitBreakerConfig::defaults();
    // The 1 s operation limit cuts the restart short long before the 3 s reply, so the call must
    // end between 0.9 s and 2.5 s.
    config.operation_timeout = platform::async::Duration::from_secs(1);
    // The breaker is replaced before the tube is registered, so the restart runs under the 1 s
    // limit.
    a.pc->circuit_breaker = CircuitBreaker("slow-a", config);
    registry->add("slow-a", a.pc);

    auto t0 = std::chrono::steady_clock::now();
    auto r = run(restart_ice("slow-a"));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ICE restart failed: ICE restart timed out (circuit breaker timeout)");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
    // One request, counted as both a failure and a timeout.
    EXPECT_EQ(breaker_counts(*a.pc), (BreakerCounts{1, 0, 1, 1}));
    // The attempt counter rises, so the trickle check has passed and the credential refresh was
    // reached.
    EXPECT_EQ(restart_attempts(*a.pc), 1u);
    EXPECT_FALSE(a.pc->ice_restart_awaiting_answer());
}

TEST_F(RestartTest, ARelayedConnectionRestartsWithFreshRouterCredentialsAndCarriesData) {
    REQUIRE_LOOPBACK_ONLY();
    std::string why;
    // The router hands out relay-user; the relay knows it beside the tube's first credentials.
    auto turn = test_support::Coturn::start(&why, {"--user", "relay-user:relay-secret"});
    ASSERT_TRUE(turn) << why;
    auto& router = router_test::StandInRouter::get();
    router_test::runtime();  // the HTTP client before this test's runtime, trusting the router
    auto device = router.new_device();
    rtc::RtcConfiguration c;
    c.ice_servers = {
        rtc::IceServer{{fmt::format("stun:127.0.0.1:{}", turn->port())}, "", ""},
        rtc::IceServer{{fmt::format("turn:127.0.0.1:{}?transport=udp", turn->port())}, "u", "p"}};
    PeerConnectionOptions o;
    o.configuration = c;
    o.turn_only = true;
    o.vlt_config = device.config();
    auto [a, b] = connected_pair("relay-a", o);
    ASSERT_TRUE(a && b);
    auto mine = run(create_reliable_data_channel(a->pc->peer_connection, "relayed"));
    ASSERT_TRUE(mine);
    auto my_log = test_support::ChannelLog::attach(*mine);
    ASSERT_TRUE(b->incoming->wait_size(1));
    auto theirs = b->incoming->snapshot().front();
    auto their_log = test_support::ChannelLog::attach(theirs);
    ASSERT_TRUE(my_log->saw("open"));
    // The number of signals so far marks where the candidates from the restart begin.
    size_t candidates_before = a->signals->size();

    auto offer64 = run(restart_ice("relay-a"));
    ASSERT_TRUE(offer64) << offer64.error();
    auto asked = router.requests_to(router_test::kCredsPath);
    // Exactly one credentials request goes to the router, with a 3600 s expiry in its query.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].at("verdict"), "ok");
    EXPECT_EQ(asked[0].at("raw_query"), "expire-sec=3600");
    // Only the relay entry takes the fresh credentials. The stun entry keeps its empty name.
    auto now = a->pc->peer_connection->get_configuration();
    ASSERT_EQ(now.ice_servers.size(), 2u);
    EXPECT_EQ(now.ice_servers[0].username, "");  // not a relay
    EXPECT_EQ(now.ice_servers[1].username, "relay-user");
    EXPECT_EQ(now.ice_servers[1].credential, "relay-secret");

    apply_answer(*a, answer_from(*b, *offer64));
    // The new gathering allocated on the relay with the fresh credentials.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            auto all = a->signals->snapshot();
            return std::any_of(all.begin() + static_cast<ptrdiff_t>(candidates_before), all.end(),
                               [](const SignalMessage& m) {
                                   return m.data.find(" typ relay") != std::string::npos;
                               });
        },
        20s));
    ASSERT_TRUE(connected(*a));
    auto there = restart_message(5, 100000);
    auto back = restart_message(6, 100000);
    ASSERT_TRUE((*mine)->send_binary(there));
    ASSERT_TRUE(theirs->send_binary(back));
    ASSERT_TRUE(their_log->messages.wait_size(1, 20s));
    ASSERT_TRUE(my_log->messages.wait_size(1, 20s));
    EXPECT_TRUE(same_bytes(their_log->messages.snapshot()[0], there));
    EXPECT_TRUE(same_bytes(my_log->messages.snapshot()[0], back));
    auto stats = run(a->pc->peer_connection->get_stats());
    const auto* pair = stats.selected_pair();
    ASSERT_NE(pair, nullptr);
    // The local side of the selected pair must be a relay candidate.
    for (const auto& local : stats.local_candidates) {
        if (local.id == pair->local_candidate_id) {
            EXPECT_EQ(local.candidate_type, "relay");
        }
    }
    EXPECT_EQ(breaker_counts(*a->pc).successes, 1u);
}

// Waits until at least nth offers are on a's signal queue, then returns the nth one, counting from
// 1. It returns nullopt if the wait times out.
std::optional<SignalMessage> restart_offer(CorePeer& p, size_t nth,
                                           std::chrono::milliseconds limit = 10s) {
    auto is_offer = [](const SignalMessage& m) { return m.kind == "ice_restart_offer"; };
    if (!test_support::wait_until(
            [&] {
                auto all = p.signals->snapshot();
                return static_cast<size_t>(std::count_if(all.begin(), all.end(), is_offer)) >= nth;
            },
            limit)) {
        return std::nullopt;
    }
    size_t seen = 0;
    for (auto& m : p.signals->snapshot()) {
        if (is_offer(m) && ++seen == nth) {
            return m;
        }
    }
    return std::nullopt;
}

TEST_F(RestartTest, ANetworkChangeSendsTheOfferAndOnlyTheMissingAnswerOfTheLatestRestartCloses) {
    REQUIRE_LOOPBACK_ONLY();
    // With a 2 s answer timeout, the two restarts below can overlap in time.
    setenv("VELMORA_OSTREL_ICE_RESTART_ANSWER_TIMEOUT_SECS", "2", 1);
    PeerConnectionOptions o;
    o.conversation_id = "conv-nc";
    auto [a, b] = connected_pair("nc-a", o);
    ASSERT_TRUE(a && b);
    // After registration, trigger_ice_restart for "nc-a" runs this connection's restart callback.
    a->pc->network_integration->register_tube("nc-a", network_change_ice_restart_callback(*a->pc));

    // A network change: the offer goes to Python, a second trigger meanwhile does nothing.
    a->pc->network_integration->trigger_ice_restart("nc-a", "network change");
    auto first = restart_offer(*a, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tube_id, "nc-a");
    EXPECT_EQ(first->conversation_id, "conv-nc");
    EXPECT_EQ(first->status, "ICE restart offer sent, awaiting answer");
    EXPECT_EQ(first->progress, 2u);
    EXPECT_TRUE(first->success);
    // Only the length of the signal id is checked.
    EXPECT_EQ(first->signal_id.size(), 36u);
    EXPECT_TRUE(a->pc->ice_restart_in_progress->load());
    // A trigger while the first restart is still running is only logged. No second offer appears
    // within 300 ms.
    a->pc->network_integration->trigger_ice_restart("nc-a", "network change");
    EXPECT_TRUE(LogCapture::get().wait_for(
        kWebrtcCoreTarget,
        "ICE restart already in progress, skipping duplicate request (tube_id: nc-a, "
        "conversation_id: conv-nc)"));
    EXPECT_FALSE(restart_offer(*a, 2, 300ms));

    // Answered: the restart completes and its timer finds nothing to do.
    apply_answer(*a, answer_from(*b, first->data));
    EXPECT_FALSE(a->pc->ice_restart_in_progress->load());
    EXPECT_EQ(breaker_counts(*a->pc), (BreakerCounts{1, 1, 0, 0}));
    // The 500 ms pause means the first restart's 2 s timer runs out during the second restart.
    std::this_thread::sleep_for(500ms);

    // A second restart that is never answered: the first restart's timer runs out while it
    // waits, and must leave it alone; its own timer closes the tube.
    auto second_at = std::chrono::steady_clock::now();
    a->pc->network_integration->trigger_ice_restart("nc-a", "network change");
    ASSERT_TRUE(restart_offer(*a, 2));
    ASSERT_TRUE(registry->close_requests->wait_size(1, 10s));
    auto closed_after = std::chrono::steady_clock::now() - second_at;
    // The first timer is due about 1.5 s after second_at, while the second timer is due at 2 s. A
    // close at 1.9 s or later can only come from the second restart's own timer.
    EXPECT_GE(closed_after, 1900ms);
    auto close = registry->close_requests->snapshot()[0];
    EXPECT_EQ(close.tube_id, "nc-a");
    // The close request carries the Timeout reason.
    EXPECT_EQ(close.reason, CloseConnectionReason::Timeout);
    EXPECT_EQ(registry->close_requests->size(), 1u);
    EXPECT_EQ(a->pc->peer_connection->connection_state(), rtc::PeerConnectionState::Closed);
    EXPECT_TRUE(LogCapture::get().has(
        kWebrtcCoreTarget,
        "ICE restart answer timeout - no response from remote peer after 2s. Closing connection. "
        "(tube_id: nc-a, conversation_id: -)"));
    // Two requests: the answered one and the unanswered one.
    EXPECT_EQ(breaker_counts(*a->pc), (BreakerCounts{2, 1, 1, 0}));
}

TEST_F(RestartTest, ARefusingBreakerClosesTheTubeWithinTheCloseLimitEvenIfTheStackHangs) {
    REQUIRE_LOOPBACK_ONLY();
    // The connection close limit is set to 1 s before the peer is made.
    setenv("VELMORA_OSTREL_PEER_CONNECTION_CLOSE_TIMEOUT_SECS", "1", 1);
    CorePeer& a = make("trip-a", true);
    ASSERT_TRUE(a.pc);
    registry->add("trip-a", a.pc);
    a.pc->network_integration->register_tube("trip-a", network_change_ice_restart_callback(*a.pc));
    // Five failures recorded directly open the breaker before any trigger.
    for (int i = 0; i < 5; ++i) {
        record_ice_restart_failure(a.pc->circuit_breaker, "earlier failure", false);
    }
    hold_context(a);

    auto t0 = std::chrono::steady_clock::now();
    a.pc->network_integration->trigger_ice_restart("trip-a", "network change");
    ASSERT_TRUE(registry->close_requests->wait_size(1, 10s));
    // The close request must arrive within 4 s of the trigger.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    auto close = registry->close_requests->snapshot()[0];
    EXPECT_EQ(close.tube_id, "trip-a");
    // A tripped breaker closes with TunnelClosed, unlike the Timeout reason of a missing answer.
    EXPECT_EQ(close.reason, CloseConnectionReason::TunnelClosed);
    EXPECT_TRUE(a.pc->is_closing->load());
    EXPECT_FALSE(a.pc->ice_restart_in_progress->load());
    auto& logs = LogCapture::get();
    ASSERT_TRUE(test_support::wait_until([&] {
        return !logs.containing(kWebrtcCoreTarget, "Failed to restart ICE due to network change")
                    .empty();
    }));
    auto warned =
        logs.containing(kWebrtcCoreTarget, "Failed to restart ICE due to network change")[0];
    // The warning must carry both the trip reason and the attempt count of 5.
    EXPECT_NE(
        warned.find(
            R"(reason: "Circuit breaker tripped after 5 failures - recovery impossible", attempts: 5)"),
        std::string::npos)
        << warned;
    // Once tripped, a later trigger starts nothing.
    a.pc->network_integration->trigger_ice_restart("trip-a", "network change");
    std::this_thread::sleep_for(200ms);
    // Only the first trigger logged a network change, so the later trigger started nothing.
    EXPECT_EQ(logs.containing(kWebrtcCoreTarget, "Network change detected").size(), 1u);
}

TEST_F(RestartTest, TheBreakerAdmitsRestartsOnItsTimeline) {
    REQUIRE_LOOPBACK_ONLY();
    // The manual clock drives the breaker's timing, so time advances only through clock->advance.
    auto clock = std::make_shared<platform::async::ManualClock>();
    CorePeer& a = make("timeline-a", true);
    CorePeer& b = make("timeline-b", true);
    ASSERT_TRUE(a.pc && b.pc);
    a.pc->circuit_breaker = CircuitBreaker("timeline-a", CircuitBreakerConfig::defaults(), clock);
    registry->add("timeline-a", a.pc);
    const std::string open = "ICE restart failed: ICE restart circuit breaker is open";
    // Returns "offer" when the restart is admitted, otherwise the error text. The answer is
    // applied only when asked for.
    auto restart_answered = [&](bool answer) {
        auto offer64 = run(restart_ice("timeline-a"));
        if (offer64 && answer) {
            apply_answer(a, answer_from(b, *offer64));
        }
        return offer64 ? std::string("offer") : offer64.error();
    };
    // Five recorded failures open the breaker. These calls do not count toward total, as the final
    // count shows.
    auto open_it = [&] {
        for (int i = 0; i < 5; ++i) {
            record_ice_restart_failure(a.pc->circuit_breaker, "failed", false);
        }
        ASSERT_FALSE(a.pc->circuit_breaker.is_healthy());
    };

    // Open: refused until its 30 s are up, to the tick.
    open_it();
    EXPECT_EQ(restart_answered(false), open);
    // At 29.9 s the breaker is still open. The next 100 ms brings it to exactly 30 s.
    clock->advance(platform::async::Duration::from_millis(29900));
    EXPECT_EQ(restart_answered(false), open);
    clock->advance(platform::async::Duration::from_millis(100));
    // Half-open: the first trial and the ones after it; three answered trials close it.
    EXPECT_EQ(restart_answered(true), "offer");
    EXPECT_TRUE(std::holds_alternative<circuit_state::HalfOpen>(a.pc->circuit_breaker.state()));
    EXPECT_EQ(restart_answered(true), "offer");
    EXPECT_EQ(restart_answered(true), "offer");
    // The third answered trial closes the breaker, counted as one close.
    EXPECT_TRUE(a.pc->circuit_breaker.is_healthy());
    EXPECT_EQ(a.pc->circuit_breaker.metrics().circuit_closes.load(), 1u);

    // Opened again: half-open admits its first trial and three more, unanswered, then refuses.
    open_it();
    clock->advance(platform::async::Duration::from_secs(30));
    // With no answers given, half-open admits four trials.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(restart_answered(false), "offer") << "trial " << i;
    }
    EXPECT_EQ(restart_answered(false), open);
    // Ten calls to restart_ice were made in total: 2 refusals + 3 answered trials + 4 unanswered
    // trials + 1 refusal.
    EXPECT_EQ(breaker_counts(*a.pc).total, 10u);
}

}  // namespace
}  // namespace webrtc_core_test
