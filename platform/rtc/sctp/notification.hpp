#pragma once
// What usrsctp tells the association besides data: state changes, stream resets, aborted partial
// deliveries, stream count changes, the peer's errors. The library writes them as its structs in
// this host's byte order; they are read here into plain values, and one too short for the fields
// its kind carries is not read at all, so that missing bytes never pass for zeros.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace platform::rtc::sctp::detail {

struct AssocChangeNote {
    uint16_t state = 0;  // SCTP_COMM_UP, SCTP_COMM_LOST, ...
    uint16_t outbound_streams = 0;
    uint16_t inbound_streams = 0;
    // The peer's ABORT travels with a lost association when the peer closed on purpose.
    bool abort_included = false;
};

struct StreamResetNote {
    uint16_t flags = 0;             // SCTP_STREAM_RESET_*
    std::vector<uint16_t> streams;  // none: every stream
};

struct PartialDeliveryAbortedNote {
    uint16_t stream = 0;
};

struct StreamChangeNote {
    uint16_t flags = 0;  // SCTP_STREAM_CHANGE_*
    uint16_t inbound_streams = 0;
    uint16_t outbound_streams = 0;
};

struct RemoteErrorNote {
    uint16_t cause = 0;
};

struct ShutdownNote {};

using Notification = std::variant<AssocChangeNote, StreamResetNote, PartialDeliveryAbortedNote,
                                  StreamChangeNote, RemoteErrorNote, ShutdownNote>;

// One whole notification; none for a kind the association has no use for, a partial delivery
// that was not aborted, or bytes too short for their kind's fields.
std::optional<Notification> read_notification(std::span<const uint8_t> data);

}  // namespace platform::rtc::sctp::detail
