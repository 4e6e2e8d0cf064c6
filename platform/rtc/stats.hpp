#pragma once
// A statistics report in the W3C shape: one transport, its candidate pair and candidates, the
// connection's data channels.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtc/dtls/dtls_state.hpp"
#include "platform/rtc/ice/types.hpp"
#include "platform/rtc/sctp/types.hpp"

namespace platform::rtc {

struct IceCandidateStats {
    std::string id;
    std::string transport_id;
    bool is_remote = false;
    std::string address;
    uint16_t port = 0;
    std::string protocol;        // "udp", "tcp"
    std::string candidate_type;  // "host", "srflx", "prflx", "relay"
    uint32_t priority = 0;
};

struct IceCandidatePairStats {
    std::string id;
    std::string transport_id;
    std::string local_candidate_id;
    std::string remote_candidate_id;
    std::string state;  // "in-progress", "succeeded", "failed"
    bool nominated = false;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    // Seconds; none while the ICE layer has no measurement.
    std::optional<double> current_round_trip_time;
};

struct TransportStats {
    std::string id;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t packets_sent = 0;
    uint64_t packets_received = 0;
    uint64_t packets_dropped = 0;  // received but dropped because the context fell behind
    std::string ice_state;
    std::string dtls_state;
    std::optional<std::string> dtls_role;  // "client", "server"
    std::optional<std::string> selected_candidate_pair_id;
};

struct DataChannelStats {
    std::string id;
    std::string label;
    std::string protocol;
    std::optional<uint16_t> data_channel_identifier;
    std::string state;  // "connecting", "open", "closing", "closed"
    uint64_t messages_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t messages_received = 0;
    uint64_t bytes_received = 0;
};

// SCTP, over DTLS over the selected pair.
struct SctpTransportStats {
    // Seconds, as SCTP smooths its measurements; none until the association is up.
    std::optional<double> smoothed_round_trip_time;
};

struct StatsReport {
    std::chrono::system_clock::time_point timestamp;
    TransportStats transport;
    SctpTransportStats sctp_transport;
    std::vector<IceCandidatePairStats> candidate_pairs;
    std::vector<IceCandidateStats> local_candidates;
    std::vector<IceCandidateStats> remote_candidates;
    std::vector<DataChannelStats> data_channels;

    // The pair that carries the transport's traffic, if any.
    const IceCandidatePairStats* selected_pair() const;
};

// What the transport contributes; the data channels are added by the caller.
StatsReport transport_report(const ice::IceStats& ice, ice::ConnectionState ice_state,
                             dtls::DtlsState dtls_state, std::optional<dtls::DtlsRole> role);

std::string_view to_string(sctp::ReadyState state);

}  // namespace platform::rtc
