#pragma once
// Puts incoming messages back together: usrsctp hands a large message over in parts (partial
// delivery) and a notification may come in parts too. Complete messages come out as Bytes cut
// from one shared buffer, so a message costs one copy and, mostly, no allocation. A message
// larger than this end's limit is dropped whole instead of growing without bound.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/bytes/bytes.hpp"

namespace platform::rtc::sctp::detail {

class Reassembly {
  public:
    explicit Reassembly(size_t max_message);

    // One part of a message on `stream`; the message once `last` part is in. Empty while parts
    // are missing and when the message was too large (then `dropped` is set).
    std::optional<bytes::Bytes> add(uint16_t stream, std::span<const uint8_t> part, bool last,
                                    bool& dropped);
    // The peer abandoned the message in progress on `stream`.
    void abandon(uint16_t stream);

    // Notifications: one part; the whole notification once the last part is in.
    std::optional<std::span<const uint8_t>> add_notification(std::span<const uint8_t> part,
                                                             bool last);

  private:
    struct Partial {
        bytes::BytesMut data;
        bool too_large = false;
    };

    size_t max_message_;
    bytes::BytesMut shared_;
    std::unordered_map<uint16_t, Partial> partials_;
    std::vector<uint8_t> notification_;
    bool notification_done_ = true;
};

}  // namespace platform::rtc::sctp::detail
