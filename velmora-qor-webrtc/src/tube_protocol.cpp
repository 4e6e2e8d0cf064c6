/*
 * Builds and parses the tunnel's wire frames: a 16-byte big-endian header, the payload and a
 * one-byte terminator. Frames are built as Frame values and then encoded, or written straight into
 * a caller's buffer. Data payloads are copied into pooled storage, and control payloads are
 * prefixed with their type. Pooled buffers hand out their filled front and go back to the pool
 * with the rest. On receive, try_parse_frame takes frames off the front of an accumulating buffer,
 * waiting while one is incomplete and failing for good on an oversized length or a misplaced
 * terminator.
 */
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/bytes/big_endian.hpp"
#include "platform/log/log.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::bytes::Bytes;
using platform::bytes::BytesMut;

constexpr std::string_view kTarget = "velmora_qor_webrtc::tube_protocol";
constexpr std::string_view kCorruptStream = "Corrupt stream, terminator mismatch or misposition";
// How many bytes from the expected terminator on the corruption warning shows.
constexpr size_t kShownCorruptBytes = 7;

void put_header(BytesMut& buffer, uint32_t conn_no, uint64_t timestamp, size_t payload_len) {
    buffer.put_u32_be(conn_no);
    buffer.put_u64_be(timestamp);
    buffer.put_u32_be(static_cast<uint32_t>(payload_len));
}

void put_frame(BytesMut& buffer, uint32_t conn_no, uint64_t timestamp,
               std::span<const uint8_t> payload) {
    // Reserving the whole frame first keeps the appends from reallocating; a 5-byte payload takes
    // 16 + 5 + 1 = 22 bytes.
    buffer.reserve(payload.size() + kFrameOverhead);
    put_header(buffer, conn_no, timestamp, payload.size());
    buffer.extend(payload);
    buffer.put_u8(kFrameTerminator);
}

void put_control_payload(BytesMut& buffer, uint16_t message_type, std::span<const uint8_t> data) {
    buffer.reserve(kControlTypeLen + data.size());
    buffer.put_u16_be(message_type);
    buffer.extend(data);
}

// Hands out the filled front of a pooled buffer and gives the free rest back for the next user.
Bytes freeze_front(BytesMut buffer, const BufferPool& pool) {
    // split_to takes every written byte, leaving the buffer empty but with its unused capacity,
    // which the pool gets back.
    Bytes filled = buffer.split_to(buffer.size()).freeze();
    pool.return_buffer(std::move(buffer));
    return filled;
}

FrameError terminator_mismatch(const BytesMut& buffer, uint64_t payload_len) {
    const size_t pos = kFrameHeaderLen + payload_len;
    if (platform::log::level_enabled(platform::log::Level::Warn)) {
        // The caller has checked that the buffer reaches past pos, so at least one byte is shown
        // and at most seven. The warning is formatted only when warnings are enabled.
        const size_t shown = std::min(kShownCorruptBytes, buffer.size() - pos);
        VQ_WARN(kTarget, "Parse failure: {}", kCorruptStream);
        VQ_WARN(kTarget,
                "try_parse_frame: {} (expected_terminator: {}, expected_pos: {}, "
                "actual_bytes: [{}])",
                kCorruptStream, "[59]", pos, fmt::join(buffer.span().subspan(pos, shown), ", "));
    }
    return FrameError{FrameError::Kind::BadTerminator, payload_len,
                      fmt::format("{} (expected_pos: {}, found: {}): closing channel",
                                  kCorruptStream, pos, buffer[pos])};
}

}  // namespace

uint64_t timestamp_ms(std::chrono::system_clock::time_point t) {
    const auto since_epoch = t.time_since_epoch();
    // Truncation: a time 2.9 ms after the epoch gives 2.
    if (since_epoch.count() < 0) {
        return 0;
    }
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

uint64_t now_timestamp_ms() {
    return timestamp_ms(std::chrono::system_clock::now());
}

Frame new_data_frame(uint32_t conn_no, std::span<const uint8_t> data, const BufferPool& pool) {
    return Frame{conn_no, now_timestamp_ms(), pool.copy_to_bytes(data)};
}

Frame new_control_frame(uint16_t message_type, std::span<const uint8_t> data) {
    BytesMut buffer = BytesMut::with_capacity(kControlTypeLen + data.size());
    put_control_payload(buffer, message_type, data);
    return Frame{kControlConnNo, now_timestamp_ms(), std::move(buffer).freeze()};
}

Frame new_control_frame_pooled(uint16_t message_type, std::span<const uint8_t> data,
                               const BufferPool& pool) {
    BytesMut buffer = pool.acquire();
    put_control_payload(buffer, message_type, data);
    return Frame{kControlConnNo, now_timestamp_ms(), freeze_front(std::move(buffer), pool)};
}

std::optional<ControlPayload> split_control_payload(const Bytes& payload) {
    if (payload.size() < kControlTypeLen) {
        return std::nullopt;
    }
    // The data is a slice sharing the payload's storage; a payload of exactly two bytes gives
    // empty data.
    return ControlPayload{platform::bytes::read_u16_be(payload.span()),
                          payload.slice(kControlTypeLen, payload.size())};
}

Bytes encode_frame(const Frame& frame, const BufferPool& pool) {
    BytesMut buffer = pool.acquire();
    encode_frame_into(frame, buffer);
    return freeze_front(std::move(buffer), pool);
}

void encode_frame_into(const Frame& frame, BytesMut& buffer) {
    put_frame(buffer, frame.conn_no, frame.timestamp_ms, frame.payload.span());
}

void encode_data_frame_into(BytesMut& buffer, uint32_t conn_no, std::span<const uint8_t> data) {
    // Clearing first lets a caller reuse one buffer for frame after frame.
    buffer.clear();
    put_frame(buffer, conn_no, now_timestamp_ms(), data);
}

FrameParse try_parse_frame(BytesMut& buffer) {
    if (buffer.size() < kFrameHeaderLen) {
        return std::nullopt;
    }
    const std::span<const uint8_t> header = buffer.span();
    const uint32_t conn_no = platform::bytes::read_u32_be(header);
    const uint64_t timestamp = platform::bytes::read_u64_be(header, 4);
    // Read as 32 bits into a 64-bit value, so payload_len + kFrameOverhead below cannot overflow.
    const uint64_t payload_len = platform::bytes::read_u32_be(header, 12);
    // The length is checked before waiting for the payload, so a corrupt header fails at once
    // instead of holding the stream for bytes that may never come.
    if (payload_len > kMaxPayloadLen) {
        return tl::make_unexpected(
            FrameError{FrameError::Kind::Oversized, payload_len,
                       fmt::format("Oversized frame rejected (len={}, max={}): closing channel",
                                   payload_len, kMaxPayloadLen)});
    }
    // Example: a header announcing 10 bytes needs 16 + 10 + 1 = 27 buffered bytes. With 26 the
    // buffer is left untouched; with 27, byte 26 must be the terminator.
    if (buffer.size() < payload_len + kFrameOverhead) {
        return std::nullopt;
    }
    if (buffer[kFrameHeaderLen + payload_len] != kFrameTerminator) {
        return tl::make_unexpected(terminator_mismatch(buffer, payload_len));
    }
    // Consumes the header, the payload and the terminator in that order, leaving the buffer at the
    // start of the next frame.
    buffer.advance(kFrameHeaderLen);
    Bytes payload = buffer.split_to(payload_len).freeze();
    buffer.advance(1);
    return Frame{conn_no, timestamp, std::move(payload)};
}

}  // namespace velmora_qor_webrtc
