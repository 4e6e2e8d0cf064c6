/*
 * Turns one complete notification buffer from usrsctp into a Notification value. read_notification
 * copies the generic header to learn the kind. A per-kind reader then copies that kind's fixed
 * struct out with memcpy, so buffer alignment never matters, and maps its fields into a plain
 * note. Bytes shorter than the struct give nullopt, as do kinds the switch does not list.
 */
#include "platform/rtc/sctp/notification.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include <usrsctp.h>

namespace platform::rtc::sctp::detail {

namespace {

// Notifications arrive as bytes in buffers of any alignment: the struct is copied out, and only
// when every byte of it came.
template <class T>
bool fixed_part(std::span<const uint8_t> data, T& out) {
    if (data.size() < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, data.data(), sizeof(T));
    return true;
}

std::optional<Notification> assoc_change(std::span<const uint8_t> data) {
    sctp_assoc_change ac;
    if (!fixed_part(data, ac)) {
        return std::nullopt;
    }
    // A sac_length beyond the fixed struct means bytes follow it; they are not read, only their
    // presence is recorded.
    return AssocChangeNote{ac.sac_state, ac.sac_outbound_streams, ac.sac_inbound_streams,
                           ac.sac_length > sizeof(sctp_assoc_change)};
}

// The stream list runs to the notification's own length, and no further than the bytes that came.
std::optional<Notification> stream_reset(std::span<const uint8_t> data) {
    sctp_stream_reset_event ev;
    constexpr size_t kListAt = offsetof(sctp_stream_reset_event, strreset_stream_list);
    // A length that ends before the list's start is malformed, and is rejected rather than read as
    // an empty list.
    if (!fixed_part(data, ev) || ev.strreset_length < kListAt) {
        return std::nullopt;
    }
    // Example: with a length five bytes past kListAt and all bytes present, the loop reads ids at
    // kListAt and kListAt + 2 and skips the odd last byte. Each id is memcpy'd because the buffer
    // may be unaligned.
    const size_t length = std::min<size_t>(ev.strreset_length, data.size());
    StreamResetNote note{ev.strreset_flags, {}};
    for (size_t at = kListAt; at + sizeof(uint16_t) <= length; at += sizeof(uint16_t)) {
        uint16_t stream;
        std::memcpy(&stream, data.data() + at, sizeof stream);
        note.streams.push_back(stream);
    }
    return note;
}

std::optional<Notification> partial_delivery(std::span<const uint8_t> data) {
    sctp_pdapi_event pd;
    // Only aborted partial deliveries become notes. pdapi_stream is wider than a stream id, so a
    // value above 65535 is refused instead of truncated.
    if (!fixed_part(data, pd) || pd.pdapi_indication != SCTP_PARTIAL_DELIVERY_ABORTED ||
        pd.pdapi_stream > std::numeric_limits<uint16_t>::max()) {
        return std::nullopt;
    }
    return PartialDeliveryAbortedNote{static_cast<uint16_t>(pd.pdapi_stream)};
}

std::optional<Notification> stream_change(std::span<const uint8_t> data) {
    sctp_stream_change_event sc;
    if (!fixed_part(data, sc)) {
        return std::nullopt;
    }
    return StreamChangeNote{sc.strchange_flags, sc.strchange_instrms, sc.strchange_outstrms};
}

std::optional<Notification> remote_error(std::span<const uint8_t> data) {
    sctp_remote_error re;
    if (!fixed_part(data, re)) {
        return std::nullopt;
    }
    return RemoteErrorNote{re.sre_error};
}

}  // namespace

std::optional<Notification> read_notification(std::span<const uint8_t> data) {
    sctp_notification::sctp_tlv header;
    if (!fixed_part(data, header)) {
        return std::nullopt;
    }
    // The header check only proved the header's bytes are present, so each reader checks the
    // buffer again against its own struct size.
    switch (header.sn_type) {
        case SCTP_ASSOC_CHANGE:
            return assoc_change(data);
        case SCTP_STREAM_RESET_EVENT:
            return stream_reset(data);
        case SCTP_PARTIAL_DELIVERY_EVENT:
            return partial_delivery(data);
        case SCTP_STREAM_CHANGE_EVENT:
            return stream_change(data);
        case SCTP_REMOTE_ERROR:
            return remote_error(data);
        case SCTP_SHUTDOWN_EVENT:
            // Nothing in a shutdown is used, so beyond the header none of its bytes are checked.
            return ShutdownNote{};
        default:
            return std::nullopt;
    }
}

}  // namespace platform::rtc::sctp::detail
