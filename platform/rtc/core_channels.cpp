// Data channels, configuration changes and statistics.
#include "platform/rtc/peer_connection_core.hpp"

namespace platform::rtc {
namespace {

// The id is "D" followed by the 1-based index passed in, so the first channel in channels_ becomes
// "D1".
DataChannelStats channel_stats(const DataChannel& ch, size_t index) {
    auto counts = ch.stats();
    DataChannelStats s;
    s.id = "D" + std::to_string(index);
    s.label = ch.label();
    s.protocol = ch.protocol();
    s.data_channel_identifier = ch.id();
    s.state = to_string(ch.ready_state());
    s.messages_sent = counts.messages_sent;
    s.bytes_sent = counts.bytes_sent;
    s.messages_received = counts.messages_received;
    s.bytes_received = counts.bytes_received;
    return s;
}

}  // namespace

Result<std::shared_ptr<DataChannel>> PeerConnectionCore::create_data_channel(std::string label,
                                                                             DataChannelInit init) {
    if (closed_) {
        return fail(RtcError::invalid_state("the peer connection is closed"));
    }
    // A channel is limited either by retransmits or by lifetime; asking for both is refused before
    // the SCTP layer sees it.
    if (init.max_retransmits && init.max_packet_life_time) {
        return fail(RtcError::invalid_parameter(
            "max_retransmits and max_packet_life_time cannot both be set"));
    }
    auto inner = sctp_->create_data_channel(std::move(label), std::move(init));
    if (!inner) {
        // Only SCTP's invalid-argument errors become InvalidParameter; every other SCTP failure
        // becomes OperationError.
        auto kind = inner.error().code == sctp::ErrorCode::InvalidArgument
                        ? ErrorKind::InvalidParameter
                        : ErrorKind::OperationError;
        return fail(RtcError{kind, inner.error().text});
    }
    auto ch = DataChannel::attach(strand_, std::move(*inner), send_burst());
    // Only a connected association has a maximum message size to give the channel at this point.
    if (sctp_state_ == sctp::AssociationState::Connected) {
        ch->set_max_message_size(sctp_->max_message_size());
    }
    channels_.push_back(ch);
    // Negotiation is asked for only while no remote SCTP parameters are known, in the stable
    // state, and not already flagged; create_offer clears the flag.
    if (!remote_sctp_ && !negotiation_needed_ && signaling_ == SignalingState::Stable) {
        negotiation_needed_ = true;
        events_.negotiation_needed.emit();
    }
    return ch;
}

Result<void> PeerConnectionCore::set_configuration(RtcConfiguration configuration) {
    if (closed_) {
        return fail(RtcError::invalid_state("the peer connection is closed"));
    }
    // Only ICE settings may change; a differing bundle or RTCP-mux policy is refused before
    // anything is applied.
    if (configuration.bundle_policy != configuration_.bundle_policy ||
        configuration.rtcp_mux_policy != configuration_.rtcp_mux_policy) {
        return fail(RtcError::invalid_modification(
            "the bundle and RTCP-mux policies cannot change after creation"));
    }
    // The agent is reconfigured first; if it refuses, neither the core's copy nor the shared copy
    // changes.
    if (auto set = agent_->set_config(ice_config(configuration)); !set) {
        return fail(RtcError::invalid_parameter(set.error()));
    }
    configuration_ = configuration;
    shared_->set_configuration(std::move(configuration));
    return {};
}

StatsReport PeerConnectionCore::stats() const {
    StatsReport r;
    if (agent_) {
        // After close the transport states read Closed, whatever was last recorded.
        r = transport_report(agent_->stats(), closed_ ? ice::ConnectionState::Closed : ice_state_,
                             closed_ ? dtls::DtlsState::Closed : dtls_state_, dtls_role_);
    }
    if (sctp_ && !closed_) {
        r.sctp_transport.smoothed_round_trip_time = sctp_->smoothed_round_trip_time();
    }
    // Entries follow the order of channels_, numbered from 1.
    for (size_t i = 0; i < channels_.size(); ++i) {
        r.data_channels.push_back(channel_stats(*channels_[i], i + 1));
    }
    return r;
}

}  // namespace platform::rtc
