/*
 * Connects real peer connections to mailboxes and carries signalling between two of them.
 * ChannelLog and Peer register handlers that push into mailboxes the handlers co-own, or, for
 * ChannelLog, reach through a weak pointer. For trickle, each peer's ICE candidates pass through
 * an unbounded channel to a forward() task. That task waits on the other peer's remote_ready_
 * token, which remote_description_set() cancels once the remote description is applied.
 * PeerFixture owns the runtime and the Api, creates peers, runs offer and answer in order, and
 * when destroyed closes every peer before shutting the runtime down.
 */
#include "test-support/peer_harness.hpp"

namespace test_support {

using namespace std::chrono_literals;
using namespace platform::rtc;
using platform::async::Runtime;

std::shared_ptr<ChannelLog> ChannelLog::attach(const std::shared_ptr<DataChannel>& ch) {
    auto log = std::make_shared<ChannelLog>();
    // The handlers hold only a weak pointer, so the channel does not keep the log alive; once the
    // caller drops the log, later events are discarded.
    std::weak_ptr<ChannelLog> weak = log;
    ch->on_message([weak](const DataChannelMessage& m) {
        if (auto l = weak.lock()) {
            l->messages.push(m);
        }
    });
    ch->on_close([weak] {
        if (auto l = weak.lock()) {
            l->events.push("close");
        }
    });
    ch->on_error([weak](const DataChannelError& e) {
        if (auto l = weak.lock()) {
            l->events.push("error:" + e.text);
        }
    });
    ch->on_open([weak] {
        if (auto l = weak.lock()) {
            l->events.push("open");
        }
    });
    return log;
}

Peer::Peer(std::shared_ptr<Runtime> runtime, std::shared_ptr<PeerConnection> connection)
    : pc(std::move(connection)),
      states(std::make_shared<Mailbox<PeerConnectionState>>()),
      incoming(std::make_shared<Mailbox<std::shared_ptr<DataChannel>>>()),
      runtime_(std::move(runtime)) {
    // The handlers capture copies of the shared mailboxes rather than this, so a handler firing
    // during or after the Peer's destruction still has a live target.
    pc->on_connection_state_change([states = states](PeerConnectionState s) { states->push(s); });
    pc->on_data_channel(
        [incoming = incoming](std::shared_ptr<DataChannel> ch) { incoming->push(std::move(ch)); });
}

Peer::~Peer() {
    close();
}

std::shared_ptr<DataChannel> Peer::create_channel(const std::string& label, DataChannelInit init) {
    auto ch = run(pc->create_data_channel(label, std::move(init)));
    // A failed creation is recorded as a test failure and returned as nullptr, which open_channel
    // checks for.
    EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error().message);
    return ch ? *ch : nullptr;
}

bool Peer::wait_state(PeerConnectionState state, std::chrono::milliseconds limit) {
    return wait_until([&] { return pc->connection_state() == state; }, limit);
}

bool Peer::wait_gathered(std::chrono::milliseconds limit) {
    return wait_until([&] { return pc->ice_gathering_state() == IceGatheringState::Complete; },
                      limit);
}

void Peer::close() {
    // pc is reset at the end, so a second call, for example from the destructor after PeerFixture
    // already closed the peer, returns here.
    if (!pc) {
        return;
    }
    run(pc->close());
    candidates_.reset();
    // Releases the forwarder of any peer trickling to this one, which may still be waiting for a
    // description that will not come.
    remote_ready_.cancel();
    if (forwarder_.valid()) {
        // A bounded wait, so a forwarder stuck on the other peer's token or on its channel cannot
        // hang teardown; pc is reset either way.
        forwarder_.wait_for(5s);
    }
    pc.reset();
}

void Peer::trickle_to(Peer& other) {
    auto [tx, rx] = platform::async::unbounded_channel<std::optional<IceCandidate>>();
    candidates_.emplace(tx);
    pc->on_ice_candidate([tx = std::move(tx)](std::optional<IceCandidate> c) { tx.send(c); });
    // The forwarder waits on other's token, so trickle_to must run before negotiate, as connect
    // does, or candidates are not forwarded.
    forwarder_ = runtime_->spawn(forward(other.pc, other.remote_ready_, std::move(rx)));
}

void Peer::remote_description_set() {
    remote_ready_.cancel();
}

// One at a time, in gathering order, once the other side can take them. A candidate of a newer
// ICE generation than the other side knows waits for the description that brings it, as an
// application's signalling would hold it.
platform::async::Task<void> Peer::forward(
    std::shared_ptr<PeerConnection> to, platform::async::CancellationToken ready,
    platform::async::Receiver<std::optional<IceCandidate>> rx) {
    // Blocks until the receiving peer's remote_description_set() cancels the token; candidates
    // gathered meanwhile stay queued in rx.
    co_await ready.cancelled();
    std::optional<std::string> ufrag;
    while (auto c = co_await rx.recv()) {
        IceCandidateInit init;
        if (*c) {
            // The last username fragment seen is kept, so that the empty end-of-candidates entry
            // is sent with that same fragment.
            ufrag = (*c)->username_fragment;
            init = IceCandidateInit{(*c)->candidate, (*c)->sdp_mid, (*c)->sdp_mline_index, ufrag};
        } else {
            init.username_fragment = ufrag;
        }
        Result<void> added;
        // Up to 250 tries 20 ms apart, about 5 s, and only while the error mentions a generation;
        // success or any other error stops the loop at once.
        for (int attempt = 0; attempt < 250; ++attempt) {
            auto adding = to->add_ice_candidate(init);
            added = co_await std::move(adding);
            if (added || added.error().message.find("generation") == std::string::npos) {
                break;
            }
            co_await platform::async::sleep(platform::async::Duration::from_millis(20));
        }
        // Once the receiving connection is closed, a failed add is not counted as a test failure.
        if (to->signaling_state() != SignalingState::Closed) {
            EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message);
        }
    }
}

PeerFixture::PeerFixture(SettingEngine settings, size_t workers)
    : runtime(Runtime::create(workers)), api(std::make_unique<Api>(runtime, std::move(settings))) {}

// Peers are closed before the runtime shuts down, because close() runs on that runtime and waits
// for the forwarder it spawned.
PeerFixture::~PeerFixture() {
    for (auto& p : peers_) {
        p->close();
    }
    peers_.clear();
    runtime->shutdown(platform::async::Duration::from_secs(5));
}

std::unique_ptr<Peer> PeerFixture::make(RtcConfiguration configuration) {
    auto pc = runtime->block_on(api->new_peer_connection(std::move(configuration)));
    if (!pc) {
        ADD_FAILURE() << pc.error().message;
        // Throws after recording the failure so that callers never receive a null peer.
        throw std::runtime_error("peer connection not created");
    }
    return std::make_unique<Peer>(runtime, *pc);
}

Peer& PeerFixture::add(RtcConfiguration configuration) {
    peers_.push_back(make(std::move(configuration)));
    return *peers_.back();
}

void PeerFixture::negotiate(Peer& offerer, Peer& answerer, Signalling mode, OfferOptions options) {
    bool trickle = mode == Signalling::Trickle;
    auto offer = offerer.run(offerer.pc->create_offer(options));
    ASSERT_TRUE(offer) << offer.error().message;
    ASSERT_TRUE(offerer.run(offerer.pc->set_local_description(*offer)));
    // Without trickle, the offer is read again after gathering so that it carries the gathered
    // candidates, instead of the one create_offer returned.
    if (!trickle) {
        ASSERT_TRUE(offerer.wait_gathered());
        offer = offerer.run(offerer.pc->local_description()).value();
    }
    auto applied = answerer.run(answerer.pc->set_remote_description(*offer));
    ASSERT_TRUE(applied) << applied.error().message;
    // Releases the offerer's forwarder, which waits on the answerer's token, before the answer is
    // made, so candidates can flow while the answerer gathers.
    answerer.remote_description_set();
    auto answer = answerer.run(answerer.pc->create_answer());
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(answerer.run(answerer.pc->set_local_description(*answer)));
    if (!trickle) {
        ASSERT_TRUE(answerer.wait_gathered());
        answer = answerer.run(answerer.pc->local_description()).value();
    }
    applied = offerer.run(offerer.pc->set_remote_description(*answer));
    ASSERT_TRUE(applied) << applied.error().message;
    // Releases the answerer's forwarder, so the answerer's queued candidates now reach the
    // offerer.
    offerer.remote_description_set();
}

bool PeerFixture::connect(Peer& offerer, Peer& answerer, Signalling mode) {
    if (mode == Signalling::Trickle) {
        offerer.trickle_to(answerer);
        answerer.trickle_to(offerer);
    }
    // A failed ASSERT inside negotiate only returns from negotiate, so connect still waits and
    // reports false once the waits run out.
    negotiate(offerer, answerer, mode);
    return offerer.wait_state(PeerConnectionState::Connected) &&
           answerer.wait_state(PeerConnectionState::Connected);
}

ChannelEnds open_channel(Peer& from, Peer& to, const std::string& label, DataChannelInit init) {
    ChannelEnds p;
    p.mine = from.create_channel(label, std::move(init));
    if (!p.mine) {
        return p;
    }
    p.my_log = ChannelLog::attach(p.mine);
    auto is_it = [&](const std::shared_ptr<DataChannel>& ch) { return ch->label() == label; };
    if (!to.incoming->wait_for(is_it)) {
        ADD_FAILURE() << "the peer never saw channel " << label;
        return p;
    }
    // Scans every channel received so far; if two share the label, the last one wins.
    for (auto& ch : to.incoming->snapshot()) {
        if (is_it(ch)) {
            p.theirs = ch;
        }
    }
    p.their_log = ChannelLog::attach(p.theirs);
    // Both ends must report open within the default wait; otherwise a failure is recorded, but the
    // ends are still returned.
    EXPECT_TRUE(p.my_log->saw("open"));
    EXPECT_TRUE(p.their_log->saw("open"));
    return p;
}

}  // namespace test_support
