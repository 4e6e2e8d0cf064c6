/*
 * Reassembles messages per stream, and notifications separately. The owning add takes a
 * single-part message as it is. Every other part goes through the span overload, which grows one
 * buffer per stream in partials_ until the part marked last. Once a message passes max_message_,
 * its entry stays but stops storing bytes, so later parts are still consumed and the message is
 * reported dropped once.
 */
#include "platform/rtc/sctp/reassembly.hpp"

namespace platform::rtc::sctp::detail {

Reassembly::Reassembly(size_t max_message) : max_message_(max_message) {}

std::optional<bytes::Bytes> Reassembly::add(uint16_t stream, bytes::Bytes part, bool last,
                                            bool& dropped) {
    // A part that is not last, or that ends a message already begun on this stream, must join that
    // stream's buffer.
    if (!last || partials_.contains(stream)) {
        return add(stream, part.span(), last, dropped);
    }
    dropped = part.size() > max_message_;
    if (dropped) {
        return std::nullopt;
    }
    return part;
}

std::optional<bytes::Bytes> Reassembly::add(uint16_t stream, std::span<const uint8_t> part,
                                            bool last, bool& dropped) {
    dropped = false;
    auto it = partials_.find(stream);
    if (it == partials_.end()) {
        if (last) {
            if (part.size() > max_message_) {
                dropped = true;
                return std::nullopt;
            }
            return bytes::Bytes::copy_from(part);
        }
        it = partials_.emplace(stream, Partial{}).first;
    }
    Partial& p = it->second;
    // Example: limit 100, 60 bytes held, 50 arrive; 110 passes the limit, so the buffer is freed
    // and parts up to the last are discarded.
    if (!p.too_large && p.data.size() + part.size() > max_message_) {
        p.too_large = true;
        p.data = bytes::BytesMut();
    }
    if (!p.too_large) {
        p.data.extend(part);
    }
    if (!last) {
        return std::nullopt;
    }
    bool too_large = p.too_large;
    bytes::BytesMut whole = std::move(p.data);
    partials_.erase(it);
    if (too_large) {
        dropped = true;
        return std::nullopt;
    }
    return std::move(whole).freeze();
}

void Reassembly::abandon(uint16_t stream) {
    partials_.erase(stream);
}

std::optional<std::span<const uint8_t>> Reassembly::add_notification(std::span<const uint8_t> part,
                                                                     bool last) {
    // With nothing in progress, a one-part notification is returned as the caller's own span,
    // without copying.
    if (notification_done_ && last) {
        return part;
    }
    if (notification_done_) {
        notification_.clear();
        notification_done_ = false;
    }
    notification_.insert(notification_.end(), part.begin(), part.end());
    if (!last) {
        return std::nullopt;
    }
    notification_done_ = true;
    // Points into notification_, which stays intact until the next part arrives and clears it.
    return std::span<const uint8_t>(notification_);
}

}  // namespace platform::rtc::sctp::detail
