/*
 * Encodes and decodes CloseConnection payloads. The writer emits conn_no, one reason byte and an
 * optional u16-length message that utf8_prefix_len trims to a character boundary. The parser reads
 * the same layout leniently: it fills only the fields the payload's length allows, and it turns
 * the message into valid text with utf8_lossy.
 */
#include "velmora-qor-webrtc/src/channel/protocol/close_codec.hpp"

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/detail.hpp"

namespace velmora_qor_webrtc::channel {

namespace {
// A UTF-8 character spans at most four bytes, so a boundary lies within three steps back; text
// that is not UTF-8 is cut at the limit rather than shortened further.
constexpr size_t kMaxStepsBack = 3;
}  // namespace

// Each invalid sequence becomes one U+FFFD, and the valid text around it is kept. For example,
// "ab\xFFc" gives "ab", U+FFFD, "c". When error_len is empty, because the text ends inside a
// sequence, the whole rest is replaced by a single U+FFFD.
std::string utf8_lossy(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::optional<platform::text::Utf8Error> error = platform::text::validate_utf8(text);
        if (!error) {
            out.append(text);
            break;
        }
        out.append(text.substr(0, error->valid_up_to));
        out.append("\xEF\xBF\xBD");
        const size_t skip = error->error_len.value_or(text.size() - error->valid_up_to);
        text.remove_prefix(error->valid_up_to + skip);
    }
    return out;
}

// Example with limit 4 and the bytes a b c C3 A9: text[4] is a continuation byte, so cut steps
// back to 3, where C3 starts a character. The result is 3, which keeps "abc". If three steps back
// still land on a continuation byte, the text is not UTF-8 and the plain limit is used.
size_t utf8_prefix_len(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    size_t cut = limit;
    for (size_t steps = 0; cut > 0 && steps < kMaxStepsBack &&
                           platform::text::is_utf8_continuation(static_cast<uint8_t>(text[cut]));
         ++steps) {
        --cut;
    }
    return platform::text::is_utf8_continuation(static_cast<uint8_t>(text[cut])) ? limit : cut;
}

void write_close_connection_payload(platform::bytes::BytesMut& out, uint32_t conn_no,
                                    CloseConnectionReason reason,
                                    std::optional<std::string_view> message) {
    out.put_u32_be(conn_no);
    // Only the low byte of the reason code goes on the wire.
    out.put_u8(static_cast<uint8_t>(to_code(reason) & 0xFF));
    if (message) {
        const std::string_view kept =
            message->substr(0, utf8_prefix_len(*message, kCloseMessageLimit));
        // kept is at most kCloseMessageLimit bytes, so its length always fits the u16 prefix.
        out.put_u16_be(static_cast<uint16_t>(kept.size()));
        out.extend(kept);
    }
}

ReceivedClose parse_close_connection(std::span<const uint8_t> payload) {
    ReceivedClose out;
    if (payload.size() < 4) {
        out.too_short = true;
        return out;
    }
    out.conn_no = detail::read_u32_be(payload);
    if (payload.size() >= 5) {
        out.reason = close_reason_from_code(payload[4]);
    }
    // A message is read only past 7 bytes. With 5 to 7 bytes only the reason is read, so a
    // zero-length message gives no message. If the declared length runs past the payload, the
    // message is dropped whole.
    if (payload.size() > 7) {
        const size_t msg_len = (size_t{payload[5]} << 8) | payload[6];
        if (payload.size() >= 7 + msg_len) {
            const auto text = payload.subspan(7, msg_len);
            out.message = utf8_lossy(
                std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        }
    }
    return out;
}

}  // namespace velmora_qor_webrtc::channel
