#pragma once
// The values the ICE layer takes and reports: configuration, timers, states and statistics.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform::rtc::ice {

// Errors are values: a text that says what failed and why.
template <class T = void>
using Result = tl::expected<T, std::string>;

enum class GatheringState { New, Gathering, Complete };
enum class ConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class TransportPolicy { All, Relay };
// The offerer controls, the answerer is controlled.
enum class Role { Controlling, Controlled };
enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// Lower-case names as the W3C API spells them ("new", "checking", "srflx", ...).
std::string_view name(GatheringState s);
std::string_view name(ConnectionState s);
std::string_view name(CandidateType t);

// One entry of the configuration's ICE server list. URLs: "stun:host[:port]",
// "turn:host[:port][?transport=udp|tcp]", "turns:host[:port][?transport=tcp]".
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

struct IceConfig {
    std::vector<IceServer> servers;
    TransportPolicy policy = TransportPolicy::All;
    // Accepted and kept; candidates are gathered when asked, not ahead of time.
    uint8_t candidate_pool_size = 0;
};

// The ICE timers of the setting engine and the trust anchors of TURN over TLS.
struct IceSettings {
    // Without an answer from the peer for this long the connection is disconnected...
    std::chrono::milliseconds disconnected_timeout{5000};
    // ...and for this long it has failed.
    std::chrono::milliseconds failed_timeout{25000};
    // An idle selected pair carries a keep-alive this often; it also paces the liveness checks.
    std::chrono::milliseconds keepalive_interval{2000};
    // PEM file of the CAs that TURN/TLS servers are verified against; empty: the system store.
    std::string turn_tls_ca_file;
};

struct Credentials {
    std::string ufrag;
    std::string pwd;
    bool operator==(const Credentials&) const = default;
};

struct CandidateStats {
    std::string id;
    CandidateType type = CandidateType::Host;
    std::string address;
    uint16_t port = 0;
    std::string protocol;  // "udp" or "tcp"
    uint32_t priority = 0;
};

struct CandidatePairStats {
    std::string local_candidate_id;
    std::string remote_candidate_id;
    CandidateType local_type = CandidateType::Host;
    CandidateType remote_type = CandidateType::Host;
    std::string state;  // "in-progress" while checks go on, "succeeded" once it carries data
    bool nominated = false;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    // None: the ICE library does not measure it.
    std::optional<double> current_round_trip_time;
};

struct IceStats {
    std::optional<CandidatePairStats> selected_pair;
    std::vector<CandidateStats> local_candidates;
    std::vector<CandidateStats> remote_candidates;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t packets_sent = 0;
    uint64_t packets_received = 0;
    // Received packets dropped because the connection's context fell too far behind.
    uint64_t packets_dropped = 0;
};

}  // namespace platform::rtc::ice
