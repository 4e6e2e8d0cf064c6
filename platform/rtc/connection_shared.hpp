#pragma once
// What the peer connection's face shares with its state on the context: the event queues, the
// states any thread may read, and the configuration as last set.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/io_context.hpp>

#include "platform/rtc/configuration.hpp"
#include "platform/rtc/data_channel.hpp"
#include "platform/rtc/event_queue.hpp"
#include "platform/rtc/ice_candidate.hpp"
#include "platform/rtc/states.hpp"

namespace platform::rtc {

struct ConnectionEvents {
    explicit ConnectionEvents(asio::io_context& io);

    // None: gathering is complete.
    EventQueue<std::optional<IceCandidate>> ice_candidate;
    EventQueue<IceGatheringState> ice_gathering_state;
    EventQueue<IceConnectionState> ice_connection_state;
    EventQueue<PeerConnectionState> connection_state;
    EventQueue<SignalingState> signaling_state;
    // Channels the peer opened.
    EventQueue<std::shared_ptr<DataChannel>> data_channel;
    EventQueue<> negotiation_needed;

    void clear_all();
};

struct ConnectionShared {
    explicit ConnectionShared(asio::io_context& io, RtcConfiguration configuration)
        : events(io), configuration_(std::move(configuration)) {}

    ConnectionEvents events;
    std::atomic<SignalingState> signaling{SignalingState::Stable};
    std::atomic<IceGatheringState> gathering{IceGatheringState::New};
    std::atomic<IceConnectionState> ice{IceConnectionState::New};
    std::atomic<PeerConnectionState> connection{PeerConnectionState::New};

    RtcConfiguration configuration() const {
        std::lock_guard lock(mu_);
        return configuration_;
    }
    void set_configuration(RtcConfiguration configuration) {
        std::lock_guard lock(mu_);
        configuration_ = std::move(configuration);
    }

  private:
    mutable std::mutex mu_;
    RtcConfiguration configuration_;
};

}  // namespace platform::rtc
