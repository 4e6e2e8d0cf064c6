#pragma once
// The keep-alive an idle selected pair carries: a STUN Binding indication with a FINGERPRINT,
// which every ICE agent accepts and none answers.
#include <cstdint>
#include <vector>

namespace platform::rtc::ice {

// A new indication with a fresh transaction id.
std::vector<uint8_t> binding_indication();

}  // namespace platform::rtc::ice
