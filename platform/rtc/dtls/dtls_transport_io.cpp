// The record path: datagrams in, application records out, and records sent.
#include "platform/log/log.hpp"
#include "platform/rtc/dtls/dtls_transport.hpp"
#include "platform/rtc/dtls/log_target.hpp"

#include <algorithm>

#include <openssl/err.h>

namespace platform::rtc::dtls {

namespace {

// The first record of `rest`, which loses it. Records never span datagrams, so a datagram that
// carries several is a run of whole records; bytes that do not make one go as they are, and the
// engine discards them.
std::span<const uint8_t> take_record(std::span<const uint8_t>& rest) {
    size_t size = rest.size();
    if (size >= DTLS1_RT_HEADER_LENGTH) {
        size_t body = (static_cast<size_t>(rest[DTLS1_RT_HEADER_LENGTH - 2]) << 8) |
                      rest[DTLS1_RT_HEADER_LENGTH - 1];
        size = std::min(size, DTLS1_RT_HEADER_LENGTH + body);
    }
    auto record = rest.first(size);
    rest = rest.subspan(size);
    return record;
}

}  // namespace

// The engine reads a datagram at a time into a buffer of one record's size, so several records
// that arrive as one (a receiving socket that coalesces a burst, or a peer that packs them) go
// in one by one: each is a datagram of its own to the engine.
void DtlsTransport::handle_incoming(std::span<const uint8_t> datagram) {
    if (state_ == DtlsState::New) {
        if (early_.size() < kEarlyDatagramLimit) {
            early_.emplace_back(datagram.begin(), datagram.end());
        }
        return;
    }
    auto rest = datagram;
    while (!rest.empty() && is_open()) {
        if (!handle_record(take_record(rest))) {
            return;
        }
    }
}

bool DtlsTransport::handle_record(std::span<const uint8_t> datagram) {
    port_.incoming = datagram;
    bool alive = handshake_done_ ? true : advance_handshake();
    if (alive && handshake_done_ && is_open()) {
        alive = read_records();
    }
    if (alive) {
        port_.incoming = {};
    }
    return alive;
}

bool DtlsTransport::read_records() {
    for (;;) {
        clear_stale_errors();
        int n = SSL_read(ssl_.get(), read_buffer_.get(), static_cast<int>(kMaxRecordSize));
        if (n > 0) {
            if (!deliver({read_buffer_.get(), static_cast<size_t>(n)})) {
                return false;
            }
            // The datagram held one record and nothing is buffered: another read would only
            // find the datagram used up, and costs a trip through the record layer per packet.
            if (!is_open() || (port_.incoming.empty() && SSL_has_pending(ssl_.get()) == 0)) {
                return true;
            }
            continue;
        }
        switch (SSL_get_error(ssl_.get(), n)) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                return true;
            case SSL_ERROR_ZERO_RETURN:
                return peer_closed();
            default:
                return fail("DTLS connection failed: " + openssl_error_text());
        }
    }
}

bool DtlsTransport::deliver(std::span<const uint8_t> record) {
    if (state_ == DtlsState::Connected) {
        return call(on_data_, record);
    }
    if (held_bytes_ + record.size() > kHeldBytesLimit) {
        VQ_DEBUG(kTarget, "DTLS record of {} bytes dropped: peer not authenticated yet",
                 record.size());
        return true;
    }
    held_.emplace_back(record.begin(), record.end());
    held_bytes_ += record.size();
    return true;
}

bool DtlsTransport::flush_held() {
    auto held = std::move(held_);
    held_.clear();
    held_bytes_ = 0;
    for (const auto& record : held) {
        if (state_ != DtlsState::Connected) {
            break;
        }
        if (!call(on_data_, record)) {
            return false;
        }
    }
    return true;
}

bool DtlsTransport::peer_closed() {
    VQ_DEBUG(kTarget, "DTLS peer sent close_notify");
    discard_pending();
    // Answered in kind, as the protocol asks.
    send_close_notify();
    return set_state(DtlsState::Closed);
}

tl::expected<void, std::string> DtlsTransport::send(std::span<const uint8_t> record) {
    if (state_ != DtlsState::Connected) {
        return tl::make_unexpected(
            fmt::format("DTLS transport is not connected (state {})", to_string(state_)));
    }
    if (record.size() > kMaxRecordSize) {
        return tl::make_unexpected(fmt::format("DTLS record of {} bytes exceeds the limit of {}",
                                               record.size(), kMaxRecordSize));
    }
    if (record.empty()) {
        return {};
    }
    clear_stale_errors();
    int n = SSL_write(ssl_.get(), record.data(), static_cast<int>(record.size()));
    if (n == static_cast<int>(record.size())) {
        return {};
    }
    std::string text = "DTLS send failed: " + openssl_error_text();
    fail(text);
    return tl::make_unexpected(std::move(text));
}

}  // namespace platform::rtc::dtls
