#pragma once
// A WebRTC statistics report as the collector reads it: entries in the report's order, each of
// one kind, carrying only what the statistics update uses. Byte and message counts are
// cumulative since the entry's object came to be; times are in seconds, as the stack reports
// them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::rtc {
struct StatsReport;
}

namespace velmora_qor_webrtc::metrics {

enum class CandidateKind : uint8_t { Host, Srflx, Prflx, Relay, Unspecified };

// "Host", "Srflx", "Prflx", "Relay", "Unspecified".
std::string_view candidate_kind_name(CandidateKind kind);
// From the stack's type text ("host", "srflx", "prflx", "relay"); anything else is unspecified.
CandidateKind candidate_kind_from(std::string_view type);

struct CandidatePairEntry {
    bool nominated = false;
    std::string local_candidate_id;
    std::string remote_candidate_id;
    // When the report says; otherwise the identifiers' texts decide.
    std::optional<CandidateKind> local_type;
    std::optional<CandidateKind> remote_type;
    std::optional<double> current_round_trip_time;  // seconds; none while unmeasured
    uint64_t round_trip_time_measurements = 0;      // the stack does not count them yet
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
};

struct LocalCandidateEntry {
    CandidateKind type = CandidateKind::Unspecified;
};

struct RemoteCandidateEntry {
    CandidateKind type = CandidateKind::Unspecified;
};

struct DataChannelEntry {
    uint64_t messages_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t messages_received = 0;
    uint64_t bytes_received = 0;
};

// Wire bytes: the data channels' bytes plus every layer's framing and the connectivity checks.
struct TransportEntry {
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
};

struct InboundRtpEntry {
    uint64_t bytes_received = 0;
};

struct OutboundRtpEntry {
    uint64_t bytes_sent = 0;
};

struct RemoteInboundRtpEntry {
    double fraction_lost = 0.0;
    std::optional<double> round_trip_time;  // seconds
};

// A kind the update does not read (certificate, codec, ...).
struct OtherEntry {};

using StatsEntryValue = std::variant<CandidatePairEntry, LocalCandidateEntry, RemoteCandidateEntry,
                                     DataChannelEntry, TransportEntry, InboundRtpEntry,
                                     OutboundRtpEntry, RemoteInboundRtpEntry, OtherEntry>;

struct StatsEntry {
    std::string id;
    StatsEntryValue value;
};

struct WebRtcStatsReport {
    std::vector<StatsEntry> entries;
    size_t size() const { return entries.size(); }
};

// The stack's report in this shape: the candidate pairs, the local and the remote candidates,
// the data channels, then the transport. A pair's round-trip time is the ICE layer's when it
// measures one, else the smoothed round-trip time that SCTP measures over the same path.
WebRtcStatsReport report_from_rtc(const platform::rtc::StatsReport& report);

}  // namespace velmora_qor_webrtc::metrics
