#pragma once
// AES-256-GCM with a 12-byte nonce, no associated data and the 16-byte tag after the ciphertext:
// the sealing both the ConnectAs block and the database-access credentials blob use.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <tl/expected.hpp>

namespace velmora_qor_webrtc::channel {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// The plaintext, or the cipher's message when the key, nonce or tag does not match.
tl::expected<std::string, std::string> aes256_gcm_open(std::span<const uint8_t> key,
                                                       std::span<const uint8_t> nonce,
                                                       std::span<const uint8_t> sealed);
// Ciphertext and tag; none when the cipher fails.
std::optional<std::string> aes256_gcm_seal(std::span<const uint8_t> key,
                                           std::span<const uint8_t> nonce,
                                           std::span<const uint8_t> plaintext);

// A text that holds a secret (a key, a plaintext), zeroed when it is dropped.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Bytes of a text, for the calls above.
inline std::span<const uint8_t> byte_span(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace velmora_qor_webrtc::channel
