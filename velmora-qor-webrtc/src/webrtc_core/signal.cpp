/*
 * Builds signal records and their ids. Each id takes 16 random bytes from OpenSSL, or from
 * std::random_device if that call fails, stamps them with the UUID version and variant bits, and
 * prints them as hyphenated lower-case hex.
 */
#include "velmora-qor-webrtc/src/webrtc_core/signal.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora_qor_webrtc {

std::string new_signal_id() {
    std::array<uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The system's own source, should the library's ever refuse.
        std::random_device rd;
        for (auto& byte : b) {
            byte = static_cast<uint8_t>(rd());
        }
    }
    // The high nibble of byte 6 becomes 4, and the top two bits of byte 8 become 10: 0xFF turns
    // into 0x4F and 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    std::string hex;
    for (size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters
        // in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            hex.push_back('-');
        }
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

SignalMessage make_signal(const std::string& tube_id,
                          const std::optional<std::string>& conversation_id, std::string kind,
                          std::string data, std::string status, uint32_t progress) {
    SignalMessage m;
    m.tube_id = tube_id;
    m.kind = std::move(kind);
    m.data = std::move(data);
    m.conversation_id = conversation_id.value_or(tube_id);
    m.signal_id = new_signal_id();
    m.status = std::move(status);
    m.progress = progress;
    m.success = true;
    return m;
}

}  // namespace velmora_qor_webrtc
