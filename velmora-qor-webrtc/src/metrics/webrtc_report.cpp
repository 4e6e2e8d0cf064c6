/*
 * Translates the platform's WebRTC statistics into the collector's report of typed entries, and
 * maps candidate type text to CandidateKind and back. report_from_rtc walks each candidate pair
 * and resolves each side's kind by looking its candidate id up in the local or the remote
 * candidate list. It then appends the candidates, the data channels and the transport, in that
 * order.
 */
#include "velmora-qor-webrtc/src/metrics/webrtc_report.hpp"

#include "platform/rtc/stats.hpp"

namespace velmora_qor_webrtc::metrics {

// A value outside the listed cases also falls out of the switch, so every kind yields a name.
std::string_view candidate_kind_name(CandidateKind kind) {
    switch (kind) {
        case CandidateKind::Host:
            return "Host";
        case CandidateKind::Srflx:
            return "Srflx";
        case CandidateKind::Prflx:
            return "Prflx";
        case CandidateKind::Relay:
            return "Relay";
        case CandidateKind::Unspecified:
            break;
    }
    return "Unspecified";
}

// Matching is exact and case-sensitive, so "Host" or "relay " yields Unspecified.
CandidateKind candidate_kind_from(std::string_view type) {
    if (type == "host") {
        return CandidateKind::Host;
    }
    if (type == "srflx") {
        return CandidateKind::Srflx;
    }
    if (type == "prflx") {
        return CandidateKind::Prflx;
    }
    if (type == "relay") {
        return CandidateKind::Relay;
    }
    return CandidateKind::Unspecified;
}

namespace {

// A linear search that returns the first candidate with that id. It returns none when the pair
// names a candidate that is absent from the list, which leaves the pair's type unset.
std::optional<CandidateKind> kind_of_candidate(
    const std::vector<platform::rtc::IceCandidateStats>& list, const std::string& id) {
    for (const auto& c : list) {
        if (c.id == id) {
            return candidate_kind_from(c.candidate_type);
        }
    }
    return std::nullopt;
}

}  // namespace

WebRtcStatsReport report_from_rtc(const platform::rtc::StatsReport& report) {
    WebRtcStatsReport out;
    const auto& sctp_rtt = report.sctp_transport.smoothed_round_trip_time;
    for (const auto& pair : report.candidate_pairs) {
        CandidatePairEntry e;
        e.nominated = pair.nominated;
        e.local_candidate_id = pair.local_candidate_id;
        e.remote_candidate_id = pair.remote_candidate_id;
        e.local_type = kind_of_candidate(report.local_candidates, pair.local_candidate_id);
        e.remote_type = kind_of_candidate(report.remote_candidates, pair.remote_candidate_id);
        e.bytes_sent = pair.bytes_sent;
        e.bytes_received = pair.bytes_received;
        e.current_round_trip_time = pair.current_round_trip_time;
        // Only the selected pair borrows the SCTP smoothed round-trip time, and only when ICE
        // measured none; other unmeasured pairs stay empty.
        if (!e.current_round_trip_time && pair.id == report.transport.selected_candidate_pair_id) {
            e.current_round_trip_time = sctp_rtt;
        }
        out.entries.push_back({pair.id, std::move(e)});
    }
    for (const auto& c : report.local_candidates) {
        out.entries.push_back({c.id, LocalCandidateEntry{candidate_kind_from(c.candidate_type)}});
    }
    for (const auto& c : report.remote_candidates) {
        out.entries.push_back({c.id, RemoteCandidateEntry{candidate_kind_from(c.candidate_type)}});
    }
    for (const auto& dc : report.data_channels) {
        out.entries.push_back({dc.id, DataChannelEntry{dc.messages_sent, dc.bytes_sent,
                                                       dc.messages_received, dc.bytes_received}});
    }
    // The transport entry is added only when the report names a transport.
    if (!report.transport.id.empty()) {
        out.entries.push_back(
            {report.transport.id,
             TransportEntry{report.transport.bytes_sent, report.transport.bytes_received}});
    }
    return out;
}

}  // namespace velmora_qor_webrtc::metrics
