/*
 * Default peer-connection reads for a tube: each takes one snapshot of the slot and reports
 * nothing when the slot or its inner connection is empty.
 */
#include "velmora-qor-webrtc/src/tube_registry_access.hpp"

#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"

namespace velmora_qor_webrtc {

std::optional<platform::rtc::PeerConnectionState> TubeAccess::peer_connection_state() const {
    auto pc = peer_connection();
    if (!pc || !pc->peer_connection) {
        return std::nullopt;
    }
    return pc->peer_connection->connection_state();
}

platform::async::Task<std::optional<platform::rtc::StatsReport>> TubeAccess::peer_connection_stats()
    const {
    auto pc = peer_connection();
    if (!pc || !pc->peer_connection) {
        co_return std::nullopt;
    }
    // The snapshot keeps the connection alive while the stats are awaited.
    auto stats = pc->peer_connection->get_stats();
    co_return co_await std::move(stats);
}

}  // namespace velmora_qor_webrtc
