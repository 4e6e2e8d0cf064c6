#pragma once
// Puts incoming messages back together: usrsctp hands a large message over in parts (partial
// delivery) and a notification may come in parts too. A message that arrives in one part, as
// nearly all do, comes out as the very buffer usrsctp filled: no copy and no allocation beyond
// usrsctp's own. A message larger than this end's limit is dropped whole instead of growing
// without bound.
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
    // The same for a part the caller hands over: a whole message comes out as that buffer.
    std::optional<bytes::Bytes> add(uint16_t stream, bytes::Bytes part, bool last, bool& dropped);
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
    std::unordered_map<uint16_t, Partial> partials_;
    std::vector<uint8_t> notification_;
    bool notification_done_ = true;
};

}  // namespace platform::rtc::sctp::detail
