#pragma once
// The tasks that watch a peer connection and only write what they see to the log: the NAT
// keep-alive and the statistics task while it is up, and short diagnostic tasks started by the
// peer's candidates.
#include <string>

#include <tl/expected.hpp>

#include "platform/async/duration.hpp"
#include "platform/async/task.hpp"

namespace velmora_qor_webrtc {

class WebRtcPeerConnection;

inline constexpr platform::async::Duration kLowCandidateWatchDelay =
    platform::async::Duration::from_secs(15);
inline constexpr platform::async::Duration kStatsInterval = platform::async::Duration::from_secs(5);

// Once per connection; the handle goes into `keepalive_task`, `keepalive_running` is set first.
void start_nat_timeout_prevention(const WebRtcPeerConnection& pc);
// The handle goes into `stats_task`.
void start_stats_collection(const WebRtcPeerConnection& pc,
                            platform::async::Duration period = kStatsInterval);
// Forgotten once started: they end by themselves.
void start_low_candidate_watch(const WebRtcPeerConnection& pc,
                               platform::async::Duration delay = kLowCandidateWatchDelay);
void start_connectivity_debug(const WebRtcPeerConnection& pc);
void start_post_flush_check(const WebRtcPeerConnection& pc, size_t flushed);
void start_pair_probe(const WebRtcPeerConnection& pc, std::string address, std::string port);

// Whether the local system could send to a candidate's address: a UDP socket connected to it,
// which sends nothing. The address must be a numeric IPv4 or IPv6 address (IPv6 possibly in
// brackets): a name a peer supplied is never resolved.
platform::async::Task<tl::expected<void, std::string>> probe_candidate_pair(std::string address,
                                                                            std::string port);

}  // namespace velmora_qor_webrtc
