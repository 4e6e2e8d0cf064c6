#pragma once
// The device's answer to a router challenge: an ECDSA P-256 / SHA-256 signature, with the key
// from the configuration, over the client id bytes followed by the challenge bytes; DER-encoded,
// then URL-safe base64 without padding. Keeps no state; the key is read, used and wiped.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "velmora-qor-webrtc/src/router_helpers/error.hpp"

namespace velmora_qor_webrtc {

tl::expected<std::string, RouterError> sign_challenge(std::string_view vlt_config,
                                                      std::string_view challenge);

// Standard or URL-safe alphabet, padded or not (a mix of both alphabets is refused). The error is
// the standard decoder's message.
tl::expected<std::string, std::string> decode_lenient_base64(std::string_view text);

// URL-safe alphabet, no "=".
std::string encode_url_safe_unpadded(std::string_view bytes);

}  // namespace velmora_qor_webrtc
