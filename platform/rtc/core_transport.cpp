// The transports' states, the order in which they start, and the connection state they give.
#include <asio/post.hpp>

#include "platform/rtc/peer_connection_core.hpp"

namespace platform::rtc {

// First byte 20..63 is DTLS; STUN stays inside the ICE layer, RTP and RTCP (128..191) belong to
// the video track.
void PeerConnectionCore::on_receive(std::span<const uint8_t> packet) {
    if (!packet.empty() && packet[0] >= 20 && packet[0] <= 63 && dtls_) {
        dtls_->handle_incoming(packet);
    } else if (!packet.empty() && packet[0] >= 128 && packet[0] <= 191) {
        on_media_packet(packet);
    }
}

// The channels hold the connection weakly: a channel may outlive it.
SendBurst PeerConnectionCore::send_burst() {
    return [weak = weak_from_this()](bool begin) {
        auto self = weak.lock();
        if (!self || !self->agent_) {
            return;
        }
        if (begin) {
            self->agent_->hold_sends();
        } else {
            self->agent_->release_sends();
        }
    };
}

void PeerConnectionCore::on_ice_state(ice::ConnectionState state) {
    if (closed_) {
        return;
    }
    ice_state_ = state;
    shared_->ice.store(state);
    events_.ice_connection_state.emit(state);
    start_transports();
    update_connection_state();
}

void PeerConnectionCore::on_dtls_state(dtls::DtlsState state) {
    if (closed_) {
        return;
    }
    dtls_state_ = state;
    start_transports();
    update_connection_state();
}

void PeerConnectionCore::on_sctp_state(sctp::AssociationState state) {
    if (closed_) {
        return;
    }
    sctp_state_ = state;
    if (state == sctp::AssociationState::Connected) {
        for (auto& ch : channels_) {
            ch->set_max_message_size(sctp_->max_message_size());
        }
    }
    update_connection_state();
}

void PeerConnectionCore::on_remote_channel(std::shared_ptr<sctp::DataChannel> channel) {
    if (closed_) {
        return;
    }
    auto ch = DataChannel::attach(strand_, std::move(channel), send_burst());
    ch->set_max_message_size(sctp_->max_message_size());
    channels_.push_back(ch);
    events_.data_channel.emit(std::move(ch));
}

// DTLS waits for a working path and both descriptions (role and fingerprint); SCTP waits for
// DTLS. An ICE restart changes none of this: both carry on over the new path.
void PeerConnectionCore::start_transports() {
    if (closed_) {
        return;
    }
    bool path_up = ice_state_ == ice::ConnectionState::Connected ||
                   ice_state_ == ice::ConnectionState::Completed;
    if (!dtls_started_ && dtls_role_ && remote_fingerprint_set_ && path_up) {
        dtls_started_ = true;
        dtls_->start(*dtls_role_);
    }
    if (dtls_state_ == dtls::DtlsState::Connected) {
        start_media();
    }
    if (!sctp_start_posted_ && dtls_state_ == dtls::DtlsState::Connected && remote_sctp_) {
        // Posted: the association's first packets must not go out from inside a DTLS handler.
        sctp_start_posted_ = true;
        asio::post(strand_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->start_sctp();
            }
        });
    }
}

void PeerConnectionCore::start_sctp() {
    if (closed_ || !sctp_) {
        return;
    }
    auto role = dtls_role_ == dtls::DtlsRole::Client ? sctp::Role::Client : sctp::Role::Server;
    sctp_->start(role, *remote_sctp_);
    update_connection_state();
}

void PeerConnectionCore::update_connection_state() {
    if (closed_) {
        return;
    }
    TransportStates states{false, ice_state_, dtls_state_,
                           remote_sctp_ ? std::optional(sctp_state_) : std::nullopt};
    auto next = derive_connection_state(states);
    if (next == connection_state_) {
        return;
    }
    connection_state_ = next;
    shared_->connection.store(next);
    events_.connection_state.emit(next);
}

}  // namespace platform::rtc
