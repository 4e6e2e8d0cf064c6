#pragma once
// Two Channels joined by one data channel of two real peer connections on loopback, as two tubes
// would hold them: each end wrapped, its intake feeding the Channel's receive queue, the local
// server of a server-mode end listening, and both run loops running. Tests and benchmarks talk
// to the ends only through loopback sockets and the handles kept here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace test_support {

using namespace velmora_qor_webrtc;

// What one tube decides for its Channel.
struct ChannelSideOptions {
    std::string channel_id;
    // The protocol-settings dictionary, e.g. {"conversationType": "tunnel", "target_host": ...}.
    channel::ProtocolSettings settings;
    bool server_mode = false;
    Capabilities capabilities = Capabilities::NONE;
};

struct ChannelPairOptions {
    ChannelSideOptions offerer;   // opens the data channel
    ChannelSideOptions answerer;  // receives it
    std::string label = "tube";
    size_t workers = 4;
};

using ChannelRunOutcome = tl::expected<void, channel::ChannelError>;

// One running end. The Channel itself belongs to its run loop; these are the handles a tube
// keeps of it.
struct ChannelEnd {
    std::string channel_id;
    WebRtcDataChannel webrtc;
    // Sees every message this end hands to its data channel (set an observer to watch them).
    SendObserverSlot send_observer;
    channel::ReceiveQueueSender receive_slot = {};
    platform::async::Notify shutdown_notify = {};
    std::shared_ptr<std::atomic<bool>> should_exit = nullptr;
    channel::ConcurrentMap<uint32_t, Conn> connections = {};
    // Where a server-mode end's local server listens.
    std::optional<asio::ip::tcp::endpoint> listening = std::nullopt;
    platform::async::TaskHandle<ChannelRunOutcome> run = {};
};

class ChannelPair {
  public:
    // Connects the peers, builds both Channels and starts their run loops. The error says which
    // step failed. Needs a network namespace with loopback only (see test_support::only_loopback).
    static tl::expected<std::unique_ptr<ChannelPair>, std::string> start(
        ChannelPairOptions options);

    ChannelPair(const ChannelPair&) = delete;
    ChannelPair& operator=(const ChannelPair&) = delete;
    // Stops whatever stop() has not.
    ~ChannelPair();

    // Ends both run loops the way a tube closes (exit flag, shutdown notification), waits for
    // them, closes the peer connections and shuts the runtime down. The error names what did not
    // end within `limit` or ended with an error; a second call does nothing. The ends are gone
    // afterwards.
    tl::expected<void, std::string> stop(
        std::chrono::milliseconds limit = std::chrono::seconds(10));

    ChannelEnd& offerer() { return *ends_[0]; }
    ChannelEnd& answerer() { return *ends_[1]; }
    // The stack's peer connections under the two ends (0: offerer, 1: answerer), for their
    // statistics.
    platform::rtc::PeerConnection& peer_connection(size_t index) { return *peers_[index]->pc; }
    const std::shared_ptr<platform::async::Runtime>& runtime() const { return fixture_->runtime; }

    template <class T>
    T block_on(platform::async::Task<T> task) {
        return runtime()->block_on(std::move(task));
    }

  private:
    ChannelPair() = default;
    tl::expected<void, std::string> connect_peers(const std::string& label);
    tl::expected<void, std::string> start_end(size_t index, ChannelSideOptions side);

    std::unique_ptr<test_support::PeerFixture> fixture_;
    test_support::Peer* peers_[2] = {nullptr, nullptr};
    std::optional<WebRtcDataChannel> wrapped_[2];
    SendObserverSlot observers_[2];
    std::unique_ptr<ChannelEnd> ends_[2];
    bool stopped_ = false;
};

}  // namespace test_support
