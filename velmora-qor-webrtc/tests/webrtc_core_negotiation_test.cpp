// Two WebRtcPeerConnections on loopback that only exchange what Python carries, in trickle and
// non-trickle mode, then a reliable channel between them; and the offer, answer and remote
// description rules on real connections.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "platform/text/text.hpp"
#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {
namespace {

using namespace std::chrono_literals;

// Builds a deterministic buffer of n bytes from the index and the seed. The i / 251 term shifts
// the pattern once every 251 bytes, so it does not simply repeat every 256 bytes. Seeds 1 and 2
// differ by one at every position, so the two directions' messages can never be mistaken for each
// other.
std::vector<uint8_t> sample_bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        // For example, seed 1 gives 1 at i = 0 and 32 at i = 1. At i = 251 it gives (7781 + 1 + 1)
        // & 0xFF = 103.
        out[i] = static_cast<uint8_t>((i * 31 + seed + i / 251) & 0xFF);
    }
    return out;
}

// The bool parameter is the trickle flag handed to make. The instantiation below runs every test
// in both modes.
class NegotiationTest : public CoreFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(NegotiationTest, PeersNegotiateThroughBase64AndCandidateTextsAndCarry256KiBExactly) {
    REQUIRE_LOOPBACK_ONLY();
    const bool trickle = GetParam();
    // Both peers are built in the same mode. A peer in one mode is never paired with a peer in the
    // other mode here.
    CorePeer& a = make("tube-a", trickle);
    CorePeer& b = make("tube-b", trickle);
    ASSERT_TRUE(a.pc && b.pc);
    // Forwarding is wired in both directions before any description is made.
    relay(a, b);
    relay(b, a);

    std::string offer64 = offer_from(a);
    // Only the first member of the decode result is used, as the description text.
    auto offer = platform::text::base64_decode(offer64).first;
    // The marker must be the very last line with its CRLF, so anything appended after it would
    // fail this check.
    EXPECT_TRUE(offer.ends_with("a=velmora-webrtc:2.2.8\r\n"));
    // 262144 is 256 KiB. It is exactly the size of each message sent below, so a single message at
    // the advertised limit has to cross whole.
    EXPECT_NE(offer.find("a=max-message-size:262144\r\n"), std::string::npos);
    // Without trickle the candidates travel inside the description.
    EXPECT_EQ(offer.find("a=candidate:") != std::string::npos, !trickle);

    // b takes the base64 offer and hands back its answer in the same base64 form, as Python would
    // carry it.
    std::string answer64 = answer_from(b, offer64);
    auto answer = platform::text::base64_decode(answer64).first;
    EXPECT_TRUE(answer.ends_with("a=velmora-webrtc:2.2.8\r\n"));
    EXPECT_NE(answer.find("a=max-message-size:262144\r\n"), std::string::npos);
    // Applying the answer completes a's side. Only after this can the two connected() checks pass.
    apply_answer(a, answer64);

    ASSERT_TRUE(connected(a));
    ASSERT_TRUE(connected(b));

    // The checks that follow define what the reliable helper gives: ordered delivery, no
    // retransmit or lifetime limit, and an empty protocol.
    auto mine = run(create_reliable_data_channel(a.pc->peer_connection, "tube"));
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_TRUE((*mine)->ordered());
    EXPECT_FALSE((*mine)->max_retransmits());
    EXPECT_FALSE((*mine)->max_packet_life_time());
    EXPECT_EQ((*mine)->protocol(), "");
    // The channel is not pre-negotiated, so it is announced in-band. That is why it shows up in
    // b's incoming list rather than being created on b.
    EXPECT_FALSE((*mine)->negotiated());
    auto my_log = test_support::ChannelLog::attach(*mine);
    ASSERT_TRUE(b.incoming->wait_size(1));
    // Only one channel was opened, so the front of the snapshot is a's "tube" channel.
    auto theirs = b.incoming->snapshot().front();
    EXPECT_EQ(theirs->label(), "tube");
    auto their_log = test_support::ChannelLog::attach(theirs);
    ASSERT_TRUE(my_log->saw("open"));

    auto there = sample_bytes(262144, 1);
    auto back = sample_bytes(262144, 2);
    // Both sends are issued before either wait, so the two 256 KiB messages are in flight at the
    // same time.
    ASSERT_TRUE((*mine)->send_binary(there));
    ASSERT_TRUE(theirs->send_binary(back));
    // The 20 s limit allows for the size of the messages.
    ASSERT_TRUE(their_log->messages.wait_size(1, 20s));
    ASSERT_TRUE(my_log->messages.wait_size(1, 20s));
    // Each side must receive exactly the other's buffer.
    EXPECT_TRUE(same_bytes(their_log->messages.snapshot()[0], there));
    EXPECT_TRUE(same_bytes(my_log->messages.snapshot()[0], back));

    if (trickle) {
        // Every local candidate and the end of gathering reached the signal queue.
        for (CorePeer* p : {&a, &b}) {
            // An entry with empty data marks the end of gathering. Waiting for it ensures the
            // queue holds every candidate before the snapshot is taken.
            ASSERT_TRUE(
                p->signals->wait_for([](const SignalMessage& m) { return m.data.empty(); }));
            auto seen = p->signals->snapshot();
            // At least one candidate plus the end marker gives the minimum of two.
            ASSERT_GE(seen.size(), 2u);
            std::set<std::string> ids;
            for (const auto& m : seen) {
                EXPECT_EQ(m.kind, "icecandidate");
                EXPECT_EQ(m.tube_id, p->pc->tube_id);
                EXPECT_EQ(m.conversation_id, p->pc->tube_id);  // no conversation: the tube id
                EXPECT_EQ(m.status, "OK");
                EXPECT_EQ(m.progress, 2u);
                EXPECT_TRUE(m.success);
                // Every entry is either a candidate line without the "a=" prefix or the empty end
                // marker.
                EXPECT_TRUE(m.data.empty() || m.data.starts_with("candidate:")) << m.data;
                ids.insert(m.signal_id);
            }
            // The set of signal ids is as large as the list of entries, so no signal id was
            // reused.
            EXPECT_EQ(ids.size(), seen.size());
            EXPECT_GE(p->pc->local_candidate_count->load(), 1u);
        }
        // b's buffer of early remote candidates must be empty once the connection carries data, so
        // nothing is left waiting in it.
        EXPECT_TRUE(b.pc->pending_remote_candidates->with(
            [](RemoteCandidateBuffer& buf) { return buf.candidates.empty(); }));
    } else {
        // Without trickle, candidates travel inside the descriptions, so neither queue receives
        // anything.
        EXPECT_EQ(a.signals->size(), 0u);
        EXPECT_EQ(b.signals->size(), 0u);
    }
}

// The name generator makes the two instances read as Trickle and NonTrickle in test output.
INSTANTIATE_TEST_SUITE_P(Modes, NegotiationTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Trickle" : "NonTrickle"; });

class DescriptionRulesTest : public CoreFixture {};

TEST_F(DescriptionRulesTest, OffersAnswersAndRemoteDescriptionsRefuseWhatTheStateDoesNotAdmit) {
    REQUIRE_LOOPBACK_ONLY();
    CorePeer& a = make("rules-a", true);
    CorePeer& b = make("rules-b", true);
    ASSERT_TRUE(a.pc && b.pc);

    // The bool argument chooses an offer (true) or an answer (false). A fresh connection is
    // Stable, so an answer has no remote offer to reply to.
    auto answer_in_stable = run(create_session_description(a.pc, false));
    ASSERT_FALSE(answer_in_stable);
    EXPECT_EQ(answer_in_stable.error(),
              "Cannot create answer when in state Stable - must have remote offer");
    // A null connection is rejected before any state check.
    EXPECT_EQ(run(create_session_description(nullptr, true)).error(),
              "No peer connection available");

    // This offer moves a to HaveLocalOffer, the state that every case in the table below depends
    // on.
    auto offer = run(create_session_description(a.pc, true));
    ASSERT_TRUE(offer);
    // The stack keeps the text it made; only the copy for the peer is rewritten.
    auto local = run(a.pc->peer_connection->local_description());
    ASSERT_TRUE(local);
    // The check is a prefix match, so the returned text has to agree with the start of the stack's
    // own description.
    EXPECT_TRUE(local->sdp.starts_with(*offer));

    // Each case pairs a label for failure output with a call and its exact expected error text.
    struct Case {
        const char* name;
        std::function<tl::expected<std::string, std::string>()> call;
        std::string error;
    } cases[] = {
        {"answer while HaveLocalOffer",
         [&] { return run(create_session_description(a.pc, false)); },
         "Cannot create answer when in state HaveLocalOffer - must have remote offer"},
        {"second trickle offer", [&] { return run(create_session_description(a.pc, true)); },
         "Cannot create offer when already have local offer (trickle ICE)"},
    };
    // The cases run in order, and none of them may change a's state. The check on the signaling
    // state after the loop confirms that.
    for (auto& c : cases) {
        auto r = c.call();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(a.pc->peer_connection->signaling_state(), rtc::SignalingState::HaveLocalOffer);

    // A remote answer while stable, a second remote offer while one is open, an unreadable text.
    auto stable_answer = run(set_remote_description(*b.pc, *offer, true));
    ASSERT_FALSE(stable_answer);
    // This error carries "unknown" as its tube id, unlike the closing error further down, which
    // names "rules-b".
    EXPECT_EQ(
        stable_answer.error().debug(),
        R"(Unknown { tube_id: "unknown", reason: "Invalid signaling state transition from Stable applying remote answer" })");
    // Applied as an offer, the same text succeeds and moves b to HaveRemoteOffer. That is why the
    // identical second call fails.
    ASSERT_TRUE(run(set_remote_description(*b.pc, *offer, false)));
    auto second_offer = run(set_remote_description(*b.pc, *offer, false));
    ASSERT_FALSE(second_offer);
    EXPECT_EQ(
        second_offer.error().debug(),
        R"(Unknown { tube_id: "unknown", reason: "Invalid signaling state transition from HaveRemoteOffer applying remote offer" })");
    // Only the prefix of the reason is fixed; the rest comes from the parser.
    auto garbage = run(set_remote_description(*b.pc, "not sdp", false));
    ASSERT_FALSE(garbage);
    ASSERT_NE(garbage.error().as<webrtc_error::Unknown>(), nullptr);
    EXPECT_TRUE(garbage.error().as<webrtc_error::Unknown>()->reason.starts_with(
        "Failed to create session description: "));

    // Closing refuses everything before any other check.
    b.pc->is_closing->store(true);
    // b holds a remote offer here, so an answer would otherwise be admitted. Getting the closing
    // text shows the flag is checked first.
    EXPECT_EQ(run(create_session_description(b.pc, false)).error(), "Connection is closing");
    EXPECT_EQ(run(set_remote_description(*b.pc, *offer, false)).error().debug(),
              R"(ConnectionClosing { tube_id: "rules-b" })");
    // The candidate text is well formed, so the refusal can only come from the closing flag.
    EXPECT_EQ(run(add_ice_candidate(*b.pc, "candidate:1 1 udp 1 127.0.0.1 9 typ host")).error(),
              "Ignoring ice_candidate, The connection is closing");
    // The flag is cleared again before the test ends.
    b.pc->is_closing->store(false);
}

TEST_F(DescriptionRulesTest, ASecondNonTrickleOfferReturnsTheFirstAsItStands) {
    REQUIRE_LOOPBACK_ONLY();
    CorePeer& a = make("again", false);
    ASSERT_TRUE(a.pc);
    // Without trickle the offer comes back only after gathering, so it already holds candidates.
    auto first = run(create_session_description(a.pc, true));
    ASSERT_TRUE(first) << first.error();
    auto second = run(create_session_description(a.pc, true));
    ASSERT_TRUE(second) << second.error();
    auto local = run(a.pc->peer_connection->local_description());
    ASSERT_TRUE(local);
    // The second offer must equal the stack's current local description exactly.
    EXPECT_EQ(*second, local->sdp);
    EXPECT_NE(first->find("a=candidate:"), std::string::npos);
}

TEST_F(DescriptionRulesTest, ANonTrickleOfferAfterGatheringHasCompletedReturnsAtOnce) {
    REQUIRE_LOOPBACK_ONLY();
    // Gathering completed with the first negotiation, so the second local description brings no
    // further completion: the wait must see the state as it already is, not sit out its limit.
    auto limits = resource_manager().get_limits();
    // The 5 s limit exceeds the 4 s bound checked below. A wait that sat out its limit would
    // therefore fail rather than pass slowly.
    limits.ice_gather_timeout_seconds = platform::async::Duration::from_secs(5);
    resource_manager().update_limits(limits);
    CorePeer& a = make("renegotiate-a", false);
    CorePeer& b = make("renegotiate-b", false);
    ASSERT_TRUE(a.pc && b.pc);
    // This runs a full negotiation: a's offer is answered by b, and the answer is applied to a.
    apply_answer(a, answer_from(b, offer_from(a)));
    ASSERT_TRUE(connected(a));
    // This is the precondition of the test: gathering is already Complete before the second offer
    // is asked for.
    ASSERT_EQ(a.pc->peer_connection->ice_gathering_state(), rtc::IceGatheringState::Complete);
    auto started = std::chrono::steady_clock::now();
    auto again = run(create_session_description(a.pc, true));
    ASSERT_TRUE(again) << again.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    // The returned text still carries the candidates gathered the first time.
    EXPECT_NE(again->find("a=candidate:"), std::string::npos);
}

TEST_F(DescriptionRulesTest, AGatheringThatNeverCompletesEndsInTheTimeoutText) {
    REQUIRE_LOOPBACK_ONLY();
    // A relay that swallows every request: relay-only gathering waits on it past the limit.
    asio::io_context io;
    // Port 0 gives an ephemeral port. The socket is never read and io is never run, so requests
    // sent to it go unanswered.
    asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto limits = resource_manager().get_limits();
    // At 800 ms, the wait gives up quickly.
    limits.ice_gather_timeout_seconds = platform::async::Duration::from_millis(800);
    resource_manager().update_limits(limits);
    rtc::RtcConfiguration c;
    // The relay URL points at the silent socket's port. The user name and password are never
    // checked because nothing answers.
    c.ice_servers = {rtc::IceServer{
        {fmt::format("turn:127.0.0.1:{}?transport=udp", silent.local_endpoint().port())},
        "u",
        "p"}};
    PeerConnectionOptions o;
    o.configuration = c;
    // With relay-only gathering, no candidate other than the unanswered relay can complete
    // gathering.
    o.turn_only = true;
    CorePeer& a = make("never-gathers", false, o);
    ASSERT_TRUE(a.pc);
    auto offer = run(create_session_description(a.pc, true));
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error(), "ICE gathering timeout for offer");
    // Nothing is rolled back: the offer stands and a retry hands it back as it is.
    EXPECT_EQ(a.pc->peer_connection->signaling_state(), rtc::SignalingState::HaveLocalOffer);
    // A retry after the timeout succeeds and returns the stack's local description unchanged.
    auto again = run(create_session_description(a.pc, true));
    ASSERT_TRUE(again) << again.error();
    auto local = run(a.pc->peer_connection->local_description());
    ASSERT_TRUE(local);
    EXPECT_EQ(*again, local->sdp);
}

TEST_F(DescriptionRulesTest, ABurstOfCandidatesRacingTheDescriptionAllReachTheStack) {
    REQUIRE_LOOPBACK_ONLY();
    // b gets the whole burst of a's candidates while its remote description is applied: before,
    // during and after. Each add runs as its own task, as the Python method starts them.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CorePeer& a = make(fmt::format("burst-a{}", round), false);
        // a is non-trickle, so its offer is complete at once. b is trickle, so it keeps a buffer
        // of remote candidates.
        CorePeer& b = make(fmt::format("burst-b{}", round), true);
        ASSERT_TRUE(a.pc && b.pc);
        auto offer = run(create_session_description(a.pc, true));
        ASSERT_TRUE(offer);
        auto desc = platform::rtc::sdp::SessionDescription::parse(rtc::sdp::SdpType::Offer, *offer);
        ASSERT_TRUE(desc);
        std::vector<std::string> lines;
        for (size_t i = 0; i < 40; ++i) {
            lines.push_back(fmt::format("candidate:{} 1 udp {} 127.0.0.2 {} typ host", 100 + i,
                                        2130706431 - i, 40000 + i));
        }
        std::vector<platform::async::TaskHandle<tl::expected<void, std::string>>> adds;
        auto spawn_add = [&](const std::string& text) {
            adds.push_back(runtime->spawn(add_ice_candidate(*b.pc, text)));
        };
        // Ten adds are started before the description is applied.
        for (size_t i = 0; i < 10; ++i) {
            spawn_add(lines[i]);
        }
        // Twenty more adds are started while the description is being applied.
        auto applying = runtime->spawn(set_remote_description(*b.pc, *offer, false));
        for (size_t i = 10; i < 30; ++i) {
            spawn_add(lines[i]);
        }
        // The outer value is the task's result. Its truth means the description was applied.
        ASSERT_TRUE(applying.wait().value());
        // The last ten adds are started after the description is in place.
        for (size_t i = 30; i < 40; ++i) {
            spawn_add(lines[i]);
        }
        // Every add, whatever phase it fell in, must report success.
        for (auto& h : adds) {
            auto outcome = h.wait();
            ASSERT_TRUE(outcome);
            EXPECT_TRUE(*outcome) << outcome->error();
        }
        EXPECT_TRUE(test_support::wait_until([&] {
            auto remote = run(b.pc->peer_connection->remote_description());
            if (!remote) {
                return false;
            }
            for (const auto& l : lines) {
                auto port = l.substr(l.find("127.0.0.2 ") + 10, 5);
                if (remote->sdp.find("127.0.0.2 " + port) == std::string::npos) {
                    return false;
                }
            }
            return true;
        })) << "a candidate was stranded in the buffer";
        // After the burst, the buffer is empty and marked as applied, so no later candidate would
        // be held back.
        EXPECT_TRUE(b.pc->pending_remote_candidates->with([](RemoteCandidateBuffer& buf) {
            return buf.candidates.empty() && buf.remote_applied;
        }));
    }
}

}  // namespace
}  // namespace webrtc_core_test
