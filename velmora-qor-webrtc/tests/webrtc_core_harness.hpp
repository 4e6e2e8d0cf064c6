#pragma once
// Two or more WebRtcPeerConnections on a runtime of their own, signalling each other only
// through what Python would carry: base64 SDP with the version attribute, and candidate texts
// taken from the signal queue and handed to the other side's add_ice_candidate.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "platform/async/async.hpp"
#include "test-support/loopback.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace webrtc_core_test {

using namespace velmora_qor_webrtc;
using platform::async::Receiver;
using platform::async::Runtime;
using platform::async::Task;
namespace rtc = platform::rtc;

struct CorePeer {
    std::shared_ptr<WebRtcPeerConnection> pc;
    std::shared_ptr<test_support::Mailbox<SignalMessage>> signals =
        std::make_shared<test_support::Mailbox<SignalMessage>>();
    std::shared_ptr<test_support::Mailbox<std::shared_ptr<rtc::DataChannel>>> incoming =
        std::make_shared<test_support::Mailbox<std::shared_ptr<rtc::DataChannel>>>();
    std::optional<Receiver<SignalMessage>> receiver;
};

// A binary message with exactly these bytes.
inline bool same_bytes(const rtc::DataChannelMessage& m, const std::vector<uint8_t>& expected) {
    return m.binary && m.data.size() == expected.size() &&
           std::equal(expected.begin(), expected.end(), m.data.data());
}

// Hands every "icecandidate" signal of one side to the other, one add at a time.
inline Task<void> relay_candidates(Receiver<SignalMessage> rx,
                                   std::shared_ptr<WebRtcPeerConnection> to,
                                   std::shared_ptr<test_support::Mailbox<SignalMessage>> seen) {
    while (true) {
        auto m = co_await rx.recv();
        if (!m) {
            co_return;
        }
        seen->push(*m);
        if (m->kind == "icecandidate" && to) {
            auto adding = add_ice_candidate(*to, m->data);
            (void)co_await std::move(adding);
        }
    }
}

class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override { runtime = Runtime::create(4); }
    void TearDown() override {
        release_held();
        // A registry a test installed lets go of its tubes while the runtime still stands.
        install_tube_registry(nullptr);
        for (auto& p : peers) {
            if (p->pc) {
                // The full close: it also drops what holds a clone of the connection (the
                // monitor's restart callback, the statistics and keep-alive tasks).
                (void)runtime->block_on(close_peer_connection(*p->pc));
                runtime->block_on(p->pc->peer_connection->close());
            }
        }
        peers.clear();
        runtime->shutdown(platform::async::Duration::from_secs(5));
    }

    template <class T>
    T run(Task<T> task) {
        return runtime->block_on(std::move(task));
    }

    CorePeer& make(const std::string& tube_id, bool trickle, PeerConnectionOptions o = {}) {
        auto peer = std::make_unique<CorePeer>();
        auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
        o.tube_id = tube_id;
        o.client_version = "ms16.5.0";
        o.trickle_ice = trickle;
        o.runtime = runtime;
        o.signal_sender = std::move(tx);
        auto created = run(WebRtcPeerConnection::create(std::move(o)));
        EXPECT_TRUE(created) << (created ? "" : created.error());
        if (created) {
            peer->pc = std::make_shared<WebRtcPeerConnection>(std::move(*created));
            peer->pc->peer_connection->on_data_channel(
                [in = peer->incoming](std::shared_ptr<rtc::DataChannel> ch) { in->push(ch); });
            setup_ice_candidate_handler(*peer->pc);
        }
        peer->receiver.emplace(std::move(rx));
        peers.push_back(std::move(peer));
        return *peers.back();
    }

    // Candidates of `from` go to `to` as Python would pass them on.
    void relay(CorePeer& from, CorePeer& to) {
        runtime->spawn(relay_candidates(std::move(*from.receiver), to.pc, from.signals));
        from.receiver.reset();
    }

    std::string offer_from(CorePeer& p) {
        auto offer = run(create_session_description(p.pc, true));
        EXPECT_TRUE(offer) << (offer ? "" : offer.error());
        return offer ? encode_local_sdp(*offer) : std::string();
    }
    // Applies a base64 offer and answers it in base64, as set_remote_description does for Python.
    std::string answer_from(CorePeer& p, const std::string& offer64) {
        auto offer = decode_remote_sdp(offer64);
        EXPECT_TRUE(offer) << (offer ? "" : offer.error());
        auto applied = run(set_remote_description(*p.pc, *offer, false));
        EXPECT_TRUE(applied) << (applied ? "" : applied.error().debug());
        auto answer = run(create_session_description(p.pc, false));
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? encode_local_sdp(*answer) : std::string();
    }
    void apply_answer(CorePeer& p, const std::string& answer64) {
        auto answer = decode_remote_sdp(answer64);
        ASSERT_TRUE(answer) << answer.error();
        auto applied = run(set_remote_description(*p.pc, *answer, true));
        ASSERT_TRUE(applied) << applied.error().debug();
    }
    bool connected(CorePeer& p, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return test_support::wait_until(
            [&] {
                return p.pc->peer_connection->connection_state() ==
                       rtc::PeerConnectionState::Connected;
            },
            limit);
    }

    // Holds the connection's own context busy until release_held() or the end of the test:
    // whatever the stack does there, its close included, waits.
    void hold_context(CorePeer& p) {
        auto release = std::make_shared<std::promise<void>>();
        holds_.push_back(release);
        std::shared_future<void> held = release->get_future().share();
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        asio::post(p.pc->peer_connection->executor(), [held, started] {
            started->set_value();
            held.wait();
        });
        running.wait();
    }
    void release_held() {
        for (auto& h : holds_) {
            h->set_value();
        }
        holds_.clear();
    }

    std::shared_ptr<Runtime> runtime;
    std::vector<std::unique_ptr<CorePeer>> peers;

  private:
    std::vector<std::shared_ptr<std::promise<void>>> holds_;
};

}  // namespace webrtc_core_test
