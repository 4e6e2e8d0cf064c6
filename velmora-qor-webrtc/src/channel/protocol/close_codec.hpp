#pragma once
// The payload of a CloseConnection control message: the connection number, the reason's code in
// one byte and, when there is one, a length-prefixed message. Every close path writes it with the
// message cut so that the peer always receives valid text; the peer's payload is read leniently,
// as its text is only ever logged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/models.hpp"

namespace velmora_qor_webrtc::channel {

inline constexpr size_t kCloseMessageLimit = 1024;
// conn_no u32 and the reason byte, without a message.
inline constexpr size_t kClosePayloadBaseLen = 5;

// The longest prefix of the text that holds at most `limit` bytes and ends on a character
// boundary, so a multi-byte character is never split.
size_t utf8_prefix_len(std::string_view text, size_t limit);
// Invalid sequences become U+FFFD: for text from the peer or a handler that is only ever logged.
std::string utf8_lossy(std::string_view text);

// Appends the payload to the buffer (the caller passes a pooled one).
void write_close_connection_payload(platform::bytes::BytesMut& out, uint32_t conn_no,
                                    CloseConnectionReason reason,
                                    std::optional<std::string_view> message);

// A CloseConnection payload as the peer sent it.
struct ReceivedClose {
    uint32_t conn_no = 0;
    CloseConnectionReason reason = CloseConnectionReason::Normal;
    std::optional<std::string> message;
    bool too_short = false;  // under 4 bytes: read as conn_no 0, Normal
};
ReceivedClose parse_close_connection(std::span<const uint8_t> payload);

}  // namespace velmora_qor_webrtc::channel
