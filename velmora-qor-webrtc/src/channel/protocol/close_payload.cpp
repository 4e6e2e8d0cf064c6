#include "velmora-qor-webrtc/src/channel/protocol/close_payload.hpp"

namespace velmora_qor_webrtc::channel {

namespace {
bool is_continuation_byte(char c) {
    return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}
// A UTF-8 character spans at most four bytes, so a boundary lies within three steps back; text
// that is not UTF-8 is cut at the limit rather than shortened further.
constexpr size_t kMaxStepsBack = 3;
}  // namespace

size_t utf8_prefix_len(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    size_t cut = limit;
    for (size_t steps = 0; cut > 0 && steps < kMaxStepsBack && is_continuation_byte(text[cut]);
         ++steps) {
        --cut;
    }
    return is_continuation_byte(text[cut]) ? limit : cut;
}

void write_close_connection_payload(platform::bytes::BytesMut& out, uint32_t conn_no,
                                    CloseConnectionReason reason,
                                    std::optional<std::string_view> message) {
    out.put_u32_be(conn_no);
    out.put_u8(static_cast<uint8_t>(to_code(reason) & 0xFF));
    if (message) {
        const std::string_view kept =
            message->substr(0, utf8_prefix_len(*message, kCloseMessageLimit));
        out.put_u16_be(static_cast<uint16_t>(kept.size()));
        out.extend(kept);
    }
}

}  // namespace velmora_qor_webrtc::channel
