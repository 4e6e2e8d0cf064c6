#pragma once
// The six checks of a run. Each gives the record it leaves in the report; a failed check is a
// record with "success" false, never an error of the run, save TURN credentials that no source
// supplied.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/configuration.hpp"
#include "velmora-qor-webrtc/src/python/connectivity.hpp"

namespace velmora_qor_webrtc::python::connectivity {

inline constexpr uint16_t kRelayPort = 3478;

// Step 1: the relay's name through the system resolver, at most 5 s.
platform::async::Task<Json> dns_resolution_step(std::string server);
// Step 2: the cloud endpoints on TCP, at most 3 s each; always passes, at most warns.
platform::async::Task<Json> cloud_reachability_step(std::vector<CloudEndpoint> endpoints);
// Step 3: TCP to the relay's port 3478, at most 5 s, name resolution included.
platform::async::Task<Json> relay_tcp_step(std::string server);
// Step 4: a UDP socket on any IPv4 interface.
Json udp_binding_step();

// Whether the run uses TURN at all, and only TURN.
struct TurnFlags {
    bool use_turn = true;
    bool turn_only = false;
};
// A flag that is no JSON boolean counts as absent; an empty map is the defaults.
TurnFlags read_turn_flags(const Settings& settings);
// Step 5: the server URLs the flags give; cannot fail.
Json ice_configuration_step(const std::string& server, TurnFlags flags);

// True when the router may be asked (a configuration that is no test marker, and a version).
bool router_may_supply_credentials(const TestInputs& inputs);
// True when some source might supply TURN credentials, before anything is asked.
bool turn_credentials_possible(const TestInputs& inputs);
// Appends the TURN server with credentials from the router, else from the inputs; false when
// neither gave any.
platform::async::Task<bool> resolve_turn_credentials(
    const TestInputs& inputs, const RelayCredentialFetch& fetch,
    std::vector<platform::rtc::IceServer>& servers);

// The verdict of step 6 once the local description is read: success and message.
struct GatheringVerdict {
    bool success;
    std::string message;
};
GatheringVerdict gathering_verdict(bool completed, bool turn_checked, uint64_t total,
                                   uint64_t relay);

// Step 6: a real peer connection against the relay, gathering watched for at most 10 s, its
// candidates analysed, the connection closed within the close bound. Fails the whole run with
// the missing-credentials text when TURN is wanted and no source supplied credentials.
platform::async::Task<tl::expected<Json, std::string>> peer_connection_step(
    const TestInputs& inputs, TurnFlags flags, const TestEnvironment& environment);

// The display text of a failed system call: the OS text with its number.
std::string system_error_text(const std::error_code& ec);

}  // namespace velmora_qor_webrtc::python::connectivity
