#pragma once
// What the tests of a tube's close share: data channels whose sends or closes never return until
// the test lets them, channels registered on a tube the way channel creation registers them,
// environment overrides, descriptor counts, and two real peer connections negotiated on loopback.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "test-support/env.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"

namespace tube_close_rig {

using namespace velmora_qor_webrtc;

// A data channel whose stack never returns from a send or a close while the gate is shut: the
// calling thread is held, as a wedged stack would hold it.
class GatedPort : public test_support::FakeDataChannel {
  public:
    using FakeDataChannel::FakeDataChannel;

    void hold_sends() { set(send_held_, true); }
    void hold_closes() { set(close_held_, true); }
    void release() {
        set(send_held_, false);
        set(close_held_, false);
    }
    // How many callers the gate has held so far.
    size_t held_calls() const {
        std::lock_guard lock(mu_);
        return held_calls_;
    }

    tl::expected<size_t, SendError> send(platform::bytes::Bytes message) override {
        pass(send_held_);
        return FakeDataChannel::send(std::move(message));
    }
    tl::expected<void, std::string> close() override {
        pass(close_held_);
        return FakeDataChannel::close();
    }

  private:
    void set(bool& flag, bool value) {
        {
            std::lock_guard lock(mu_);
            flag = value;
        }
        cv_.notify_all();
    }
    void pass(const bool& flag) {
        std::unique_lock lock(mu_);
        if (flag) {
            ++held_calls_;
        }
        cv_.wait(lock, [&] { return !flag; });
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool send_held_ = false;
    bool close_held_ = false;
    size_t held_calls_ = 0;
};

inline WebRtcDataChannel wrap(std::shared_ptr<DataChannelPort> port) {
    return WebRtcDataChannel::create(std::move(port), SendObserverSlot{});
}

inline void add_data_channel(Tube& tube, const std::string& label, WebRtcDataChannel dc) {
    auto held = tube.data_channels.lock.try_write();
    ASSERT_TRUE(held);
    tube.data_channels.value.insert_or_assign(label, std::move(dc));
}

// What a channel that is running looks like to the tube: its metadata, its shutdown notifier and
// its close-reason cell.
struct RegisteredChannel {
    platform::async::Notify shutdown;
    CloseReasonCell reason;
};

inline RegisteredChannel register_channel(Tube& tube, const std::string& name) {
    RegisteredChannel channel;
    {
        auto held = tube.channel_metadata.lock.try_write();
        EXPECT_TRUE(held);
        tube.channel_metadata.value[name] = ChannelMetadata{};
    }
    {
        auto held = tube.channel_shutdown_notifiers.lock.try_write();
        EXPECT_TRUE(held);
        tube.channel_shutdown_notifiers.value[name] = channel.shutdown;
    }
    {
        auto held = tube.channel_close_reasons.lock.try_write();
        EXPECT_TRUE(held);
        tube.channel_close_reasons.value[name] = channel.reason;
    }
    return channel;
}

inline void deregister_metadata(Tube& tube, const std::string& name) {
    auto held = tube.channel_metadata.lock.try_write();
    ASSERT_TRUE(held);
    tube.channel_metadata.value.erase(name);
}

using EnvOverride = test_support::ScopedEnv;

inline size_t open_descriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n;
}

// Runs a task of the process-wide runtime (the one tubes use) to its end from the test thread.
template <class T>
T run(platform::async::Task<T> task) {
    return get_runtime()->block_on(std::move(task));
}

using Seconds = std::chrono::duration<double>;

template <class F>
Seconds timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now() - start);
}

// A tube's peer connection on the process-wide runtime, without trickle ICE: each description
// carries every candidate, so two of them connect with one offer and one answer.
inline std::shared_ptr<WebRtcPeerConnection> make_peer_connection(
    const std::string& tube_id, std::optional<std::string> conversation_id) {
    PeerConnectionOptions o;
    o.tube_id = tube_id;
    o.client_version = "ms16.5.0";
    o.conversation_id = std::move(conversation_id);
    o.trickle_ice = false;
    o.runtime = get_runtime();
    auto created = run(WebRtcPeerConnection::create(std::move(o)));
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? std::make_shared<WebRtcPeerConnection>(std::move(*created)) : nullptr;
}

// Offer from `a`, answer from `b`; true once both report Connected.
inline bool negotiate(const std::shared_ptr<WebRtcPeerConnection>& a,
                      const std::shared_ptr<WebRtcPeerConnection>& b) {
    auto offer = run(create_session_description(a, true));
    EXPECT_TRUE(offer) << (offer ? "" : offer.error());
    if (!offer) {
        return false;
    }
    auto applied = run(set_remote_description(*b, *offer, false));
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().debug());
    auto answer = run(create_session_description(b, false));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!applied || !answer) {
        return false;
    }
    auto answered = run(set_remote_description(*a, *answer, true));
    EXPECT_TRUE(answered) << (answered ? "" : answered.error().debug());
    const auto connected = [](const std::shared_ptr<WebRtcPeerConnection>& pc) {
        return pc->peer_connection->connection_state() ==
               platform::rtc::PeerConnectionState::Connected;
    };
    return answered && test_support::wait_until([&] { return connected(a) && connected(b); },
                                                std::chrono::seconds(20));
}

// Keeps a peer connection's own context busy until released (or destroyed): whatever the stack
// does there, its close included, waits.
class ContextHold {
  public:
    ~ContextHold() { release(); }
    void hold(const WebRtcPeerConnection& pc) {
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        std::shared_future<void> held = release_.get_future().share();
        asio::post(pc.peer_connection->executor(), [held, started] {
            started->set_value();
            held.wait();
        });
        running.wait();
        holding_ = true;
    }
    void release() {
        if (holding_) {
            holding_ = false;
            release_.set_value();
        }
    }

  private:
    std::promise<void> release_;
    bool holding_ = false;
};

}  // namespace tube_close_rig
