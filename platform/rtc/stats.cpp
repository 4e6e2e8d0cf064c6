/*
 * Builds the transport part of a statistics report from ICE counters and states under one fixed
 * transport id, and looks up the selected candidate pair. At most one pair is recorded, the
 * selected one. The transport names that pair by the same id, which is how selected_pair finds it.
 * Data channels and SCTP figures are left empty for the caller to fill in.
 */
#include "platform/rtc/stats.hpp"

namespace platform::rtc {
namespace {

// Every transport, candidate and pair entry references this one id.
constexpr const char* kTransportId = "T01";

// Copies one ICE candidate, marks it local or remote, and spells its type with ice::name.
IceCandidateStats candidate(const ice::CandidateStats& c, bool remote) {
    return IceCandidateStats{c.id,
                             kTransportId,
                             remote,
                             c.address,
                             c.port,
                             c.protocol,
                             std::string(ice::name(c.type)),
                             c.priority};
}

}  // namespace

const IceCandidatePairStats* StatsReport::selected_pair() const {
    // Returns nullptr when there is no selected id, or when the id is not in candidate_pairs. The
    // returned pointer is valid only while the report's vector is unchanged.
    if (!transport.selected_candidate_pair_id) {
        return nullptr;
    }
    for (const auto& pair : candidate_pairs) {
        if (pair.id == *transport.selected_candidate_pair_id) {
            return &pair;
        }
    }
    return nullptr;
}

StatsReport transport_report(const ice::IceStats& ice, ice::ConnectionState ice_state,
                             dtls::DtlsState dtls_state, std::optional<dtls::DtlsRole> role) {
    StatsReport r;
    // Stamped with the wall-clock time at which the report is built.
    r.timestamp = std::chrono::system_clock::now();
    TransportStats& t = r.transport;
    t.id = kTransportId;
    t.bytes_sent = ice.bytes_sent;
    t.bytes_received = ice.bytes_received;
    t.packets_sent = ice.packets_sent;
    t.packets_received = ice.packets_received;
    t.packets_dropped = ice.packets_dropped;
    t.ice_state = ice::name(ice_state);
    t.dtls_state = dtls::to_string(dtls_state);
    // When no role is given, dtls_role stays empty.
    if (role) {
        t.dtls_role = std::string(dtls::to_string(*role));
    }
    for (const auto& c : ice.local_candidates) {
        r.local_candidates.push_back(candidate(c, false));
    }
    for (const auto& c : ice.remote_candidates) {
        r.remote_candidates.push_back(candidate(c, true));
    }
    if (const auto& sel = ice.selected_pair) {
        IceCandidatePairStats pair;
        // The id is built from both candidate ids; for example, local "L1" and remote "R2" give
        // "CPL1_R2".
        pair.id = "CP" + sel->local_candidate_id + "_" + sel->remote_candidate_id;
        pair.transport_id = kTransportId;
        pair.local_candidate_id = sel->local_candidate_id;
        pair.remote_candidate_id = sel->remote_candidate_id;
        pair.state = sel->state;
        pair.nominated = sel->nominated;
        pair.bytes_sent = sel->bytes_sent;
        pair.bytes_received = sel->bytes_received;
        pair.current_round_trip_time = sel->current_round_trip_time;
        t.selected_candidate_pair_id = pair.id;
        r.candidate_pairs.push_back(std::move(pair));
    }
    return r;
}

std::string_view to_string(sctp::ReadyState state) {
    switch (state) {
        case sctp::ReadyState::Connecting:
            return "connecting";
        case sctp::ReadyState::Open:
            return "open";
        case sctp::ReadyState::Closing:
            return "closing";
        case sctp::ReadyState::Closed:
            return "closed";
    }
    // Fallback for values outside the enumerators.
    return "closed";
}

}  // namespace platform::rtc
