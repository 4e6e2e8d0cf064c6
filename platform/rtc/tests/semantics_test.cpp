// What the peer connection promises around the transports: the descriptions it writes and
// keeps, the calls it refuses, how its handlers are delivered, and its statistics.
#include <future>
#include <thread>

#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

// Parses a description and records a failure with its text when that fails; it then returns an
// empty description, so the caller's checks fail instead of dereferencing nothing.
sdp::SessionDescription read(const SessionDescriptionInit& d) {
    auto parsed = sdp::SessionDescription::parse(d.type, d.sdp);
    EXPECT_TRUE(parsed) << d.sdp;
    return parsed.value_or(sdp::SessionDescription{});
}

// Walks one offer/answer exchange by hand and checks, after each step, which of the four
// description slots hold a value and the signaling state; then checks what each description says
// about the data channel section.
TEST(Descriptions, OfferAndAnswerCarryTheTransportAndTheSlotsFollowTheExchange) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    struct Slots {
        bool pending_local, current_local, pending_remote, current_remote;
    };
    // Snapshot of whether each of the four slots holds a description.
    auto slots = [](Peer& p) {
        return Slots{p.run(p.pc->pending_local_description()).has_value(),
                     p.run(p.pc->current_local_description()).has_value(),
                     p.run(p.pc->pending_remote_description()).has_value(),
                     p.run(p.pc->current_remote_description()).has_value()};
    };
    auto expect_slots = [&](Peer& p, Slots want, SignalingState state, const char* step) {
        Slots got = slots(p);
        EXPECT_EQ(got.pending_local, want.pending_local) << step;
        EXPECT_EQ(got.current_local, want.current_local) << step;
        EXPECT_EQ(got.pending_remote, want.pending_remote) << step;
        EXPECT_EQ(got.current_remote, want.current_remote) << step;
        EXPECT_EQ(p.pc->signaling_state(), state) << step;
    };

    auto offer = *a.run(a.pc->create_offer());
    ASSERT_TRUE(a.run(a.pc->set_local_description(offer)));
    expect_slots(a, {true, false, false, false}, SignalingState::HaveLocalOffer, "offer set");
    ASSERT_TRUE(b.run(b.pc->set_remote_description(offer)));
    // Applying the offer fills only the answerer's pending remote slot; nothing is current yet.
    expect_slots(b, {false, false, true, false}, SignalingState::HaveRemoteOffer, "offer applied");
    auto answer = *b.run(b.pc->create_answer());
    ASSERT_TRUE(b.run(b.pc->set_local_description(answer)));
    // Setting the answer makes the answerer stable: offer and answer both move to current and
    // nothing stays pending.
    expect_slots(b, {false, true, false, true}, SignalingState::Stable, "answer set");
    ASSERT_TRUE(a.run(a.pc->set_remote_description(answer)));
    expect_slots(a, {false, true, false, true}, SignalingState::Stable, "answer applied");

    struct Want {
        const char* which;
        SessionDescriptionInit description;
        sdp::Setup setup;
        Peer* writer;
    };
    // The offerer proposes actpass and leaves the DTLS role open; the answerer takes active. Both
    // must advertise a 262144-byte message limit, SCTP port 5000, trickle, a bundle group holding
    // just the data section, and one sha-256 fingerprint.
    for (const Want& w : {Want{"offer", offer, sdp::Setup::Actpass, &a},
                          Want{"answer", answer, sdp::Setup::Active, &b}}) {
        auto d = read(w.description);
        const auto* m = d.data_channel_section();
        ASSERT_NE(m, nullptr) << w.which;
        EXPECT_EQ(m->setup, w.setup) << w.which;
        EXPECT_EQ(m->max_message_size, 262144u) << w.which;
        EXPECT_EQ(m->effective_sctp_port(), 5000) << w.which;
        EXPECT_TRUE(d.trickle(*m)) << w.which;
        EXPECT_EQ(d.bundle_mids, std::vector<std::string>{*m->mid}) << w.which;
        ASSERT_EQ(d.fingerprints_of(*m).size(), 1u) << w.which;
        EXPECT_EQ(d.fingerprints_of(*m)[0].algorithm, "sha-256") << w.which;
        // Once gathering is complete the local description lists every candidate and says so.
        ASSERT_TRUE(w.writer->wait_gathered()) << w.which;
        // The description the writer holds now, read again after gathering, not the one made
        // before it.
        auto now = read(*w.writer->run(w.writer->pc->local_description()));
        const auto* section = now.data_channel_section();
        EXPECT_FALSE(section->candidates.empty()) << w.which;
        EXPECT_TRUE(section->end_of_candidates) << w.which;
        for (const auto& c : section->candidates) {
            // Every candidate listed must be a loopback address: IPv4 starting with 127. or ::1.
            EXPECT_EQ(c.address.rfind("127.", 0) == 0 || c.address == "::1", true) << c.address;
        }
    }
}

// Each row pairs a call that the state or the input makes invalid with the error kind it must be
// refused with; the final exchange shows the refusals left nothing changed.
TEST(Refusals, CallsThatDoNotFitTheStateOrTheConnectionAreRefusedWithTheirKind) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    auto offer = *a.run(a.pc->create_offer());
    auto munged = offer;
    // "a=ice-ufrag:" is 12 characters, so this is the first character of the ufrag; it is swapped
    // for 'x', or 'y' when it already is 'x', so it always differs.
    auto at = munged.sdp.find("a=ice-ufrag:") + 12;
    munged.sdp[at] = munged.sdp[at] == 'x' ? 'y' : 'x';
    auto no_fingerprint = offer;
    auto fp = no_fingerprint.sdp.find("a=fingerprint:");
    // Erases the whole fingerprint line with its CRLF: the count runs from the line's start to two
    // past the CRLF's position.
    no_fingerprint.sdp.erase(fp, no_fingerprint.sdp.find("\r\n", fp) + 2 - fp);
    RtcConfiguration other_bundle;
    other_bundle.bundle_policy = BundlePolicy::MaxBundle;
    // A channel may limit retransmits or lifetime, not both; setting both is the parameter error
    // the last row expects.
    DataChannelInit contradictory;
    contradictory.max_retransmits = 1;
    contradictory.max_packet_life_time = 100;

    struct Row {
        const char* what;
        std::function<Result<void>()> call;
        ErrorKind kind;
    };
    // Turns a result that carries a value into Result<void>, keeping only its error, so rows of
    // every return type share one signature.
    auto drop = [](auto r) { return r ? Result<void>{} : Result<void>(fail(r.error())); };
    const Row rows[] = {
        {"answer without a remote offer", [&] { return drop(a.run(a.pc->create_answer())); },
         ErrorKind::InvalidState},
        {"remote answer while stable",
         [&] {
             // The offer's own text applied as an answer: in stable state there is no offer
             // pending for it to answer.
             return a.run(a.pc->set_remote_description({sdp::SdpType::Answer, offer.sdp}));
         },
         ErrorKind::InvalidState},
        {"candidate before the remote description",
         [&] {
             // A well-formed candidate is still refused while there is no remote description to
             // match it against.
             return a.run(a.pc->add_ice_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host"}));
         },
         ErrorKind::InvalidState},
        {"local offer with credentials it did not make",
         [&] { return a.run(a.pc->set_local_description(munged)); },
         ErrorKind::InvalidModification},
        {"remote offer without a fingerprint",
         [&] { return b.run(b.pc->set_remote_description(no_fingerprint)); },
         ErrorKind::InvalidParameter},
        {"remote text that is no description",
         [&] {
             // Text that does not parse as SDP is a parameter error, not a state error.
             return b.run(b.pc->set_remote_description({sdp::SdpType::Offer, "hello"}));
         },
         ErrorKind::InvalidParameter},
        {"bundle policy changed", [&] { return a.run(a.pc->set_configuration(other_bundle)); },
         ErrorKind::InvalidModification},
        {"retransmit and lifetime limits together",
         [&] { return drop(a.run(a.pc->create_data_channel("x", contradictory))); },
         ErrorKind::InvalidParameter},
    };
    // Every row must fail, and fail with exactly its kind; the error message goes into the failure
    // output.
    for (const auto& row : rows) {
        auto r = row.call();
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().kind, row.kind) << row.what << ": " << r.error().message;
    }
    // None of them changed anything: the exchange still works.
    ASSERT_TRUE(a.run(a.pc->set_local_description(offer)));
    // The answerer reaching HaveRemoteOffer with the unchanged offer shows the refused calls left
    // both sides where they were.
    ASSERT_TRUE(b.run(b.pc->set_remote_description(offer)));
    EXPECT_EQ(b.pc->signaling_state(), SignalingState::HaveRemoteOffer);
}

// Once closed, every call tried here must be refused as InvalidState, whatever its arguments.
TEST(Refusals, EveryOperationOfAClosedConnectionIsRefused) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    auto offer = *a.run(a.pc->create_offer());
    // Its own reference, so the connection can still be called after the peer closes it.
    auto pc = a.pc;
    a.close();
    EXPECT_EQ(pc->signaling_state(), SignalingState::Closed);
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
    auto runtime = f.runtime;
    // Maps a result to its error kind, or to an empty optional on success, so a call that succeeds
    // also fails the comparison.
    auto kind = [&](auto r) { return r ? std::optional<ErrorKind>() : r.error().kind; };
    EXPECT_EQ(kind(runtime->block_on(pc->create_offer())), ErrorKind::InvalidState);
    EXPECT_EQ(kind(runtime->block_on(pc->set_local_description(offer))), ErrorKind::InvalidState);
    EXPECT_EQ(kind(runtime->block_on(pc->create_data_channel("late"))), ErrorKind::InvalidState);
    // The empty candidate is refused for the closed state before its content matters.
    EXPECT_EQ(kind(runtime->block_on(pc->add_ice_candidate({}))), ErrorKind::InvalidState);
}

// A signaling handler blocks until a connection-state event has been delivered, then replaces
// itself; events of another kind must get past the blocked one, and the next signaling event must
// reach the replacement.
TEST(Handlers, EachKindHasItsOwnQueueAndAHandlerMayReplaceItself) {
    REQUIRE_LOOPBACK_ONLY();
    // Before the fixture: the handlers refer to them until the connections close.
    Mailbox<std::string> seen;
    std::promise<void> connected;
    // Guards the promise: std::promise may be fulfilled only once, and Connected could be reported
    // again.
    bool set = false;
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    // The first signaling event replaces its own handler; the second reaches the new one.
    auto connected_seen = connected.get_future().share();
    // Weak, so the handler stored in the connection does not keep that connection alive.
    std::weak_ptr<PeerConnection> weak = a.pc;
    a.pc->on_signaling_state_change([&seen, weak, connected_seen](SignalingState s) {
        seen.push(std::string("first:") + std::string(to_string(s)));
        // Held up until another kind of event got through: one queue would deadlock here.
        bool waited = connected_seen.wait_for(10s) == std::future_status::ready;
        seen.push(waited ? "other kinds flowed" : "other kinds were held up");
        if (auto pc = weak.lock()) {
            pc->on_signaling_state_change(
                [&seen](SignalingState s) { seen.push("second:" + std::string(to_string(s))); });
        }
    });
    a.pc->on_connection_state_change([&](PeerConnectionState s) {
        if (s == PeerConnectionState::Connected && !set) {
            set = true;
            connected.set_value();
        }
    });
    a.trickle_to(b);
    b.trickle_to(a);
    f.negotiate(a, b, Signalling::Trickle);
    // Three entries: the first handler's state, the outcome of its wait, then the replacement's
    // state once the answer is applied.
    ASSERT_TRUE(seen.wait_size(3, 15s));
    auto got = seen.snapshot();
    EXPECT_EQ(got[0], "first:have-local-offer");
    EXPECT_EQ(got[1], "other kinds flowed");
    EXPECT_EQ(got[2], "second:stable");
}

// Handlers set after connecting count every call; after close, none may run, neither for the state
// changes the close causes nor for the channel's close.
TEST(Handlers, CloseClearsEveryHandler) {
    REQUIRE_LOOPBACK_ONLY();
    std::atomic<int> after_close{0};
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ch = open_channel(a, b, "short");
    ASSERT_TRUE(ch.theirs);
    a.pc->on_connection_state_change([&](PeerConnectionState) { ++after_close; });
    a.pc->on_ice_connection_state_change([&](IceConnectionState) { ++after_close; });
    a.pc->on_signaling_state_change([&](SignalingState) { ++after_close; });
    ch.mine->on_close([&] { ++after_close; });
    a.close();
    // The peer noticed; nothing reached a handler of the closed side.
    EXPECT_TRUE(b.wait_state(PeerConnectionState::Closed));
    EXPECT_TRUE(ch.their_log->saw("close"));
    // Gives late events time to arrive before concluding that none did.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(after_close.load(), 0);
    // The channel end is closed even though its close handler never ran.
    EXPECT_EQ(ch.mine->ready_state(), ReadyState::Closed);
}

// Sends three binary messages of 10 + 2000 + 30000 = 32010 bytes and gets 4 bytes of text back,
// then checks the connection, pair, candidate and channel figures the offerer reports.
TEST(Stats, ReportTheSelectedPairItsCandidatesAndEachChannelsTraffic) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ch = open_channel(a, b, "counted");
    ASSERT_TRUE(ch.theirs);
    for (size_t size : {10u, 2000u, 30000u}) {
        ASSERT_TRUE(ch.mine->send_binary(pattern(size, 1)));
    }
    ASSERT_TRUE(ch.theirs->send_text("back"));
    ASSERT_TRUE(ch.their_log->messages.wait_size(3));
    ASSERT_TRUE(ch.my_log->messages.wait_size(1));

    auto stats = a.run(a.pc->get_stats());
    EXPECT_EQ(stats.transport.dtls_state, "connected");
    EXPECT_EQ(stats.transport.dtls_role, "server");  // the offerer
    const auto* pair = stats.selected_pair();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->state, "succeeded");
    // The pair carried at least the 32010 message bytes; headers and control traffic only add to
    // that.
    EXPECT_GE(pair->bytes_sent, 32010u);
    EXPECT_GT(pair->bytes_received, 0u);
    // Finds a candidate by id, or end() when the list has none with it.
    auto find = [](const std::vector<IceCandidateStats>& list, const std::string& id) {
        return std::find_if(list.begin(), list.end(), [&](auto& c) { return c.id == id; });
    };
    auto local = find(stats.local_candidates, pair->local_candidate_id);
    auto remote = find(stats.remote_candidates, pair->remote_candidate_id);
    ASSERT_NE(local, stats.local_candidates.end());
    ASSERT_NE(remote, stats.remote_candidates.end());
    EXPECT_EQ(local->candidate_type, "host");
    EXPECT_TRUE(remote->is_remote);

    ASSERT_EQ(stats.data_channels.size(), 1u);
    const auto& dc = stats.data_channels[0];
    EXPECT_EQ(dc.label, "counted");
    EXPECT_EQ(dc.state, "open");
    EXPECT_EQ(dc.data_channel_identifier, ch.mine->id());
    EXPECT_EQ(dc.messages_sent, 3u);
    // Channel counters hold message bytes only: 32010 sent, and the 4 bytes of "back" received.
    EXPECT_EQ(dc.bytes_sent, 32010u);
    EXPECT_EQ(dc.messages_received, 1u);
    EXPECT_EQ(dc.bytes_received, 4u);

    // SCTP has measured the round trip by the time data came back; on loopback it is short.
    ASSERT_TRUE(stats.sctp_transport.smoothed_round_trip_time);
    EXPECT_GE(*stats.sctp_transport.smoothed_round_trip_time, 0.0);
    EXPECT_LT(*stats.sctp_transport.smoothed_round_trip_time, 1.0);
    // Closed through the connection's own close, awaited before stats are read again.
    a.run(a.pc->close());
    EXPECT_FALSE(a.run(a.pc->get_stats()).sctp_transport.smoothed_round_trip_time)
        << "a closed connection has no path to measure";
}

}  // namespace
}  // namespace rtc_test
