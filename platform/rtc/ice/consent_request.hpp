#pragma once
// Consent checks on the selected pair: STUN Binding requests signed with the peer's password,
// which an ICE agent answers as long as it still wants our traffic. They also keep NAT and relay
// bindings open, so they stand in for keep-alives.
#include <cstdint>
#include <vector>

#include "platform/rtc/ice/types.hpp"

namespace platform::rtc::ice {

// A request with a fresh transaction id; empty when it could not be built. `tie_breaker` only
// matters to a peer that believes it has our role.
std::vector<uint8_t> consent_request(const Credentials& local, const Credentials& remote,
                                     bool controlling, uint32_t priority, uint64_t tie_breaker);

// A random tie-breaker for one agent's requests.
uint64_t random_tie_breaker();

}  // namespace platform::rtc::ice
