#pragma once
// The connectivity probe: whether any of the probe endpoints accepts a TCP connection.
#include <string>
#include <vector>

#include "platform/async/duration.hpp"
#include "platform/async/task.hpp"

namespace velmora_qor_webrtc {

// True when `endpoint` ("host:port", the host a name, an address or an address in square
// brackets) accepts a TCP connection within `limit`, name resolution included. The connection is
// closed at once. Any failure is false.
platform::async::Task<bool> probe_endpoint(std::string endpoint, platform::async::Duration limit);

// Reachable means the list is empty, or some endpoint answers; they are tried one at a time, in
// order, and the first that answers ends the probe.
platform::async::Task<bool> probe_connectivity(std::vector<std::string> endpoints,
                                               platform::async::Duration limit);

}  // namespace velmora_qor_webrtc
