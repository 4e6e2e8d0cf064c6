#pragma once
// The payload of a CloseConnection control message, as every close path writes it: the
// connection number, the reason's code in one byte and, when there is one, a length-prefixed
// message cut so that the peer always receives valid text.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Appends the payload to the buffer (the caller passes a pooled one).
void write_close_connection_payload(platform::bytes::BytesMut& out, uint32_t conn_no,
                                    CloseConnectionReason reason,
                                    std::optional<std::string_view> message);

}  // namespace velmora_qor_webrtc::channel
