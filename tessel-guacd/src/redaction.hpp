#pragma once
// The connect instruction carries every requested parameter, credentials included; its debug line
// shows the values of sensitive names as a marker so that logs never hold a password or a key.
#include <span>
#include <string>
#include <string_view>

#include "tessel-protocol/src/instruction.hpp"

namespace tessel_guacd {

inline constexpr std::string_view kRedactionMarker = "[redacted]";

// Judged on the normalised name: passwords, passphrases, private and public keys, secrets,
// tokens, and any name ending in "key".
bool is_sensitive_arg_name(std::string_view name);

// `connect` with the value of every sensitive requested name replaced by the marker. Its first
// argument is the version; argument i + 1 answers requested name i.
tessel_protocol::OwnedInstruction redact_connect(const tessel_protocol::OwnedInstruction& connect,
                                                 std::span<const std::string> requested);

}  // namespace tessel_guacd
