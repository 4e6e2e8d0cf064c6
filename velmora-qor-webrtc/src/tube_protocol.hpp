#pragma once
// Tunnel frames: everything that crosses a channel's data channel is a run of frames, each carrying
// the bytes of one numbered connection. Connection 0 carries control messages, whose payload starts
// with a two-byte message type.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"

namespace velmora_qor_webrtc {

// conn_no u32, timestamp u64, payload length u32; all big-endian.
inline constexpr size_t kFrameHeaderLen = 16;
inline constexpr uint8_t kFrameTerminator = ';';
inline constexpr size_t kFrameOverhead = kFrameHeaderLen + 1;
inline constexpr size_t kMaxPayloadLen = 16'777'216;
// The longest byte run a single frame may occupy on the wire.
inline constexpr size_t kMaxEncodedFrameLen = kMaxPayloadLen + kFrameOverhead;
inline constexpr uint32_t kControlConnNo = 0;
inline constexpr size_t kControlTypeLen = 2;

struct Frame {
    uint32_t conn_no = 0;
    uint64_t timestamp_ms = 0;  // creation time; the receiver reads it but does not act on it
    platform::bytes::Bytes payload;

    size_t encoded_len() const { return payload.size() + kFrameOverhead; }
};

// Milliseconds since the Unix epoch, truncated; 0 for a time before the epoch.
uint64_t timestamp_ms(std::chrono::system_clock::time_point t);
uint64_t now_timestamp_ms();

// The payload is copied once into pooled storage.
Frame new_data_frame(uint32_t conn_no, std::span<const uint8_t> data, const BufferPool& pool);
// The payload is the big-endian message type followed by data, in a freshly allocated buffer.
Frame new_control_frame(uint16_t message_type, std::span<const uint8_t> data);
Frame new_control_frame_pooled(uint16_t message_type, std::span<const uint8_t> data,
                               const BufferPool& pool);

// The wire form of a control payload: the message type and the message data after it (a slice).
struct ControlPayload {
    uint16_t message_type = 0;
    platform::bytes::Bytes data;
};
// Empty when the payload is shorter than the two type bytes.
std::optional<ControlPayload> split_control_payload(const platform::bytes::Bytes& payload);

// The wire form in pooled storage, ready for the data channel.
platform::bytes::Bytes encode_frame(const Frame& frame, const BufferPool& pool);
// Appends the wire form, reserving the whole frame first.
void encode_frame_into(const Frame& frame, platform::bytes::BytesMut& buffer);
// Replaces the buffer's contents with one data frame stamped now, without building a Frame.
void encode_data_frame_into(platform::bytes::BytesMut& buffer, uint32_t conn_no,
                            std::span<const uint8_t> data);

// Why the receive stream cannot go on. Either way the channel must end: after a bad header or a
// misplaced terminator no later byte can be trusted to start a frame.
struct FrameError {
    enum class Kind : uint8_t { Oversized, BadTerminator };

    Kind kind;
    uint64_t payload_len;  // as the header announced it
    std::string text;
};

// A frame, or nothing while the next frame has not fully arrived (the buffer is left as it was),
// or a fatal error (the buffer is left as it was, so nothing is skipped unseen).
using FrameParse = tl::expected<std::optional<Frame>, FrameError>;

// Takes the next complete frame off the front of the buffer. The payload is a slice of the
// buffer's storage, not a copy.
FrameParse try_parse_frame(platform::bytes::BytesMut& buffer);

}  // namespace velmora_qor_webrtc
