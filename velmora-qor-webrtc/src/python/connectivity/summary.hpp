#pragma once
// The close of a run: the verdict over the six checks, advice for IT staff, and shell commands
// to repeat the checks by hand.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora_qor_webrtc::python::connectivity {

// The report keys of the six checks, in the order they run.
inline constexpr std::array<const char*, 6> kStepKeys = {
    "dns_resolution", "aws_connectivity",  "tcp_connectivity",
    "udp_binding",    "ice_configuration", "webrtc_peer_connection"};

// The server text as it may stand in a suggested shell command: a host name or an IP address
// passes unchanged; anything else (blanks, quotes, shell syntax) becomes the word RELAY_HOST for
// the reader to fill in, so that copying a suggestion never runs what the caller typed.
std::string command_host(std::string_view server);

// Adds overall_result, recommendations, advanced_diagnostics and suggested_cli_tests.
nlohmann::json build_connectivity_summary(nlohmann::json report,
                                          std::chrono::steady_clock::time_point test_start,
                                          const std::string& server, bool use_turn);

// Whole milliseconds since `start` (0 when the clock reads earlier).
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace velmora_qor_webrtc::python::connectivity
