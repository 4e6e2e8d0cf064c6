/*
 * These tests check the tube wire format through its public encode and parse functions. As the
 * tests show, a frame is a 16-byte header (a 4-byte connection number, an 8-byte millisecond
 * timestamp and a 4-byte payload length, all big-endian), then the payload, then one terminator
 * byte. Control frames use connection 0, and their payload starts with a 2-byte message type.
 * try_parse_frame consumes one whole frame from the front of a receive buffer. It reports "not
 * yet" and leaves the buffer untouched when bytes are missing, and it fails without consuming
 * anything when the declared length is over the maximum or the terminator byte is wrong.
 */
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/models.hpp"

namespace velmora_qor_webrtc {
namespace {

using platform::bytes::Bytes;
using platform::bytes::BytesMut;

std::span<const uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Each byte is i*7+3 truncated to 8 bits. The values vary from byte to byte, so a shifted or
// dropped byte shows up as a mismatch.
Bytes pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return Bytes::from_vector(std::move(v));
}

BytesMut buffer_of(std::span<const uint8_t> bytes) {
    BytesMut b = BytesMut::with_capacity(bytes.size());
    b.extend(bytes);
    return b;
}

// Encodes with encode_frame_into, which appends to the buffer, so the result holds exactly one
// frame.
Bytes encoded(uint32_t conn_no, uint64_t timestamp, const Bytes& payload) {
    BytesMut b;
    encode_frame_into(Frame{conn_no, timestamp, payload}, b);
    return std::move(b).freeze();
}

// A header announcing `len` payload bytes, and nothing after it.
BytesMut header_announcing(uint32_t len) {
    // Connection 9 and timestamp 1 are arbitrary. Only the length field matters to the tests that
    // use this header.
    BytesMut b;
    b.put_u32_be(9);
    b.put_u64_be(1);
    b.put_u32_be(len);
    return b;
}

// Fails the test unless a whole frame came out. It returns a default Frame then, so the caller's
// later checks can still run without reading an empty result.
Frame parsed(BytesMut& buffer) {
    FrameParse r = try_parse_frame(buffer);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? std::move(**r) : Frame{};
}

// Besides expecting "need more bytes", this checks that a wait consumes nothing: the buffer must
// hold exactly the bytes it had before.
void expect_waiting(BytesMut& buffer) {
    const std::string before(buffer.view());
    FrameParse r = try_parse_frame(buffer);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(buffer.view(), before);
}

// Expected layout: connection 0, the timestamp, a length of 5 (a 2-byte type 0x0065, which is 101,
// plus the three bytes of "abc"), the payload, and the terminator byte. The pooled and unpooled
// constructors must produce identical bytes.
TEST(TubeFrame, ControlFrameGoldenBytes) {
    BufferPool pool = BufferPool::create();
    const std::string data = "abc";
    Frame fresh = new_control_frame(101, span_of(data));
    Frame pooled = new_control_frame_pooled(101, span_of(data), pool);
    for (Frame* f : {&fresh, &pooled}) {
        EXPECT_EQ(f->conn_no, 0u);
        // The timestamp is overwritten with a fixed value so the golden bytes do not depend on the
        // clock. The byte order of 0x0102030405060708 on the wire shows the field is big-endian.
        f->timestamp_ms = 0x0102030405060708;
        EXPECT_EQ(hex(encode_frame(*f, pool).span()),
                  "00000000"
                  "0102030405060708"
                  "00000005"
                  "0065"
                  "616263"
                  "3b");
    }
}

// The 40000-byte payload is larger than a pooled buffer, so encode_frame must still produce the
// full frame when the data does not fit one buffer.
TEST(TubeFrame, EncodersAgree) {
    BufferPool pool = BufferPool::create();
    const Bytes payload = pattern(40000);  // larger than a pooled buffer
    const Frame frame{0x01020304, 77, payload};

    // encode_frame_into appends, so the "prefix" already in the buffer must survive in front of
    // the frame.
    BytesMut appended = buffer_of(span_of("prefix"));
    encode_frame_into(frame, appended);
    const Bytes whole = encode_frame(frame, pool);
    EXPECT_EQ(whole.size(), frame.encoded_len());
    EXPECT_EQ(appended.view(), "prefix" + std::string(whole.view()));

    // encode_data_frame_into replaces the buffer's contents instead of appending: the stale bytes
    // are gone and the size equals one frame. It stamps its own timestamp, so bytes 4 to 11 are
    // left out of the comparison.
    BytesMut reused = buffer_of(span_of("stale bytes"));
    encode_data_frame_into(reused, 0x01020304, payload.span());
    ASSERT_EQ(reused.size(), whole.size());
    // Only the timestamp may differ.
    EXPECT_EQ(reused.view().substr(0, 4), whole.view().substr(0, 4));
    EXPECT_EQ(reused.view().substr(12), whole.view().substr(12));
}

TEST(TubeFrame, DataFrameOwnsACopyAndIsStampedNow) {
    BufferPool pool = BufferPool::create();
    std::string data = "payload";
    const uint64_t before = now_timestamp_ms();
    Frame frame = new_data_frame(5, span_of(data), pool);
    const uint64_t after = now_timestamp_ms();
    // Changing the source after the frame is built shows that the frame holds its own copy of the
    // payload.
    data[0] = 'X';
    EXPECT_EQ(frame.conn_no, 5u);
    EXPECT_EQ(frame.payload.view(), "payload");
    EXPECT_GE(frame.timestamp_ms, before);
    EXPECT_LE(frame.timestamp_ms, after);
}

// Before the epoch the result is clamped to 0, and sub-millisecond parts are truncated. For
// example, 1,999,999,999 ns gives 1999 and not 2000, and the 999 microseconds after ...123 ms are
// dropped.
TEST(TubeFrame, TimestampIsWholeMillisecondsSinceTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    const struct {
        system_clock::duration since_epoch;
        uint64_t expected;
    } cases[] = {
        {-duration_cast<system_clock::duration>(hours(24 * 365)), 0},
        {-duration_cast<system_clock::duration>(nanoseconds(1)), 0},
        {system_clock::duration::zero(), 0},
        {duration_cast<system_clock::duration>(nanoseconds(1'999'999'999)), 1999},
        {duration_cast<system_clock::duration>(milliseconds(1'700'000'000'123) + microseconds(999)),
         1'700'000'000'123},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestamp_ms(epoch + c.since_epoch), c.expected) << c.since_epoch.count();
    }
}

// The type is the first two bytes read big-endian, and the rest is data. Fewer than two bytes
// gives no type. For example, 0x01 0x2d gives 256 + 45 = 301 with the data "\x00x", and three 0xff
// bytes give 0xffff with one 0xff of data.
TEST(TubeFrame, ControlPayloadTypePrefix) {
    const struct {
        std::string payload;
        std::optional<uint16_t> type;
        std::string data;
    } cases[] = {
        {"", std::nullopt, ""},
        {std::string("\x00", 1), std::nullopt, ""},
        {std::string("\x00\x65", 2), 101, ""},
        {std::string("\x01\x2d\x00x", 4), 301, std::string("\x00x", 2)},
        {"\xff\xff\xff", 0xffff, "\xff"},
    };
    for (const auto& c : cases) {
        const auto split = split_control_payload(Bytes::copy_from(c.payload));
        ASSERT_EQ(split.has_value(), c.type.has_value()) << hex(span_of(c.payload));
        if (split) {
            EXPECT_EQ(split->message_type, *c.type);
            EXPECT_EQ(split->data.view(), c.data);
        }
    }
}

// Each message's numeric code is built into a control frame, encoded, parsed back and split. The
// code must map back to the same enum value.
TEST(TubeFrame, EveryControlMessageSurvivesTheWire) {
    const ControlMessage all[] = {
        ControlMessage::Ping,
        ControlMessage::Pong,
        ControlMessage::OpenConnection,
        ControlMessage::CloseConnection,
        ControlMessage::ConnectionOpened,
        ControlMessage::SendEOF,
        ControlMessage::MetricsRequest,
        ControlMessage::MetricsResponse,
        ControlMessage::MetricsConfig,
    };
    for (ControlMessage m : all) {
        const auto code = static_cast<uint16_t>(m);
        BytesMut wire =
            buffer_of(encoded(0, 1, new_control_frame(code, span_of("d")).payload).span());
        const Frame back = parsed(wire);
        const auto split = split_control_payload(back.payload);
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(control_message_from_code(split->message_type), m);
        EXPECT_EQ(split->data.view(), "d");
    }
}

TEST(TubeFrameParse, RoundTripsEveryPayloadLengthClass) {
    // The lengths include empty, one byte, the values either side of 16, 32768, a length above
    // that, and the maximum. Each frame must occupy its length plus 17 bytes: a 16-byte header and
    // 1 terminator byte.
    const size_t lengths[] = {0, 1, 16, 17, 32768, 100'000, kMaxPayloadLen};
    for (size_t len : lengths) {
        const Bytes payload = pattern(len);
        const Bytes wire = encoded(0xfeedbeef, 0x1122334455667788, payload);
        ASSERT_EQ(wire.size(), len + 17);
        BytesMut buffer = buffer_of(wire.span());
        const Frame frame = parsed(buffer);
        EXPECT_EQ(frame.conn_no, 0xfeedbeefu) << len;
        EXPECT_EQ(frame.timestamp_ms, 0x1122334455667788u) << len;
        EXPECT_TRUE(frame.payload == payload) << len;
        EXPECT_TRUE(buffer.empty()) << len;
    }
}

// The parsed payload points into the receive buffer's own storage, right after the header, so
// parsing does not copy the payload.
TEST(TubeFrameParse, PayloadIsASliceOfTheReceiveBuffer) {
    BytesMut buffer = buffer_of(encoded(3, 4, pattern(1000)).span());
    const uint8_t* payload_start = buffer.data() + kFrameHeaderLen;
    const Frame frame = parsed(buffer);
    EXPECT_EQ(frame.payload.data(), payload_start);
}

TEST(TubeFrameParse, WaitsUntilTheWholeFrameHasArrived) {
    const Bytes wire = encoded(7, 8, Bytes::copy_from(std::string_view("hello")));
    // The buffer is cut before every possible byte, from empty up to one byte short. Each cut must
    // wait without consuming anything, and once the rest arrives the frame parses whole.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
        BytesMut buffer = buffer_of(wire.span().first(cut));
        expect_waiting(buffer);
        buffer.extend(wire.span().subspan(cut));
        EXPECT_EQ(parsed(buffer).payload.view(), "hello") << cut;
        EXPECT_TRUE(buffer.empty());
    }
}

// The parser is called after every single byte. Each frame must come out exactly when its last
// byte arrives, including the second frame, whose payload is empty.
TEST(TubeFrameParse, FramesArrivingByteByByte) {
    const Bytes first = encoded(1, 1, Bytes::copy_from(std::string_view("one")));
    const Bytes second = encoded(2, 2, Bytes{});
    BytesMut stream;
    stream.extend(first.span());
    stream.extend(second.span());
    const Bytes all = std::move(stream).freeze();

    BytesMut buffer;
    std::vector<Frame> frames;
    for (uint8_t b : all.span()) {
        buffer.put_u8(b);
        FrameParse r = try_parse_frame(buffer);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        if (*r) {
            frames.push_back(std::move(**r));
        }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].conn_no, 1u);
    EXPECT_EQ(frames[0].payload.view(), "one");
    EXPECT_EQ(frames[1].conn_no, 2u);
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_TRUE(buffer.empty());
}

TEST(TubeFrameParse, LargestPayloadIsAcceptedFromItsHeaderAlone) {
    BytesMut buffer = header_announcing(kMaxPayloadLen);
    expect_waiting(buffer);
    // The payload has arrived, the terminator has not.
    buffer.resize(kFrameHeaderLen + kMaxPayloadLen);
    FrameParse r = try_parse_frame(buffer);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(buffer.size(), kFrameHeaderLen + kMaxPayloadLen);
}

// The declared length alone triggers the error, before any payload exists. The first case is one
// over the maximum of 16,777,216, and the second is the largest 32-bit value. The buffer is left
// unchanged.
TEST(TubeFrameParse, OversizedHeaderIsFatalBeforeThePayloadArrives) {
    const struct {
        uint32_t len;
        std::string text;
    } cases[] = {
        {16'777'217, "Oversized frame rejected (len=16777217, max=16777216): closing channel"},
        {0xffffffff, "Oversized frame rejected (len=4294967295, max=16777216): closing channel"},
    };
    for (const auto& c : cases) {
        BytesMut buffer = header_announcing(c.len);
        const std::string before(buffer.view());
        FrameParse r = try_parse_frame(buffer);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, FrameError::Kind::Oversized);
        EXPECT_EQ(r.error().payload_len, c.len);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(buffer.view(), before);
    }
}

// A wrong terminator means the stream's framing is lost: the parser must stop the channel rather
// than drop what it holds and pretend nothing happened.
TEST(TubeFrameParse, BadTerminatorIsFatalAndSkipsNothing) {
    const Bytes good = encoded(1, 1, Bytes::copy_from(std::string_view("ok")));
    const Bytes bad = encoded(2, 2, Bytes::copy_from(std::string_view("abc")));
    const Bytes after = encoded(3, 3, Bytes::copy_from(std::string_view("lost?")));
    const uint8_t wrong_terminators[] = {0x00, ':', 0xff};
    // Overwrites the terminator of the middle frame. The first frame still parses, after which the
    // buffer must hold the bad frame and the one behind it.
    for (uint8_t wrong : wrong_terminators) {
        BytesMut buffer;
        buffer.extend(good.span());
        buffer.extend(bad.span());
        buffer.extend(after.span());
        buffer[good.size() + bad.size() - 1] = wrong;

        EXPECT_EQ(parsed(buffer).payload.view(), "ok");
        const std::string held(buffer.view());
        // Calling twice shows the error is stable. Nothing is skipped or consumed, so a caller
        // retrying on the same buffer gets the same failure. The expected position, 19, is the
        // 16-byte header plus the 3-byte payload "abc".
        for (int attempt = 0; attempt < 2; ++attempt) {
            FrameParse r = try_parse_frame(buffer);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, FrameError::Kind::BadTerminator);
            EXPECT_EQ(r.error().payload_len, 3u);
            EXPECT_EQ(r.error().text,
                      fmt::format("Corrupt stream, terminator mismatch or misposition "
                                  "(expected_pos: 19, found: {}): closing channel",
                                  wrong));
            EXPECT_EQ(buffer.view(), held);
        }
    }
}

// With no bytes after the wrong terminator, the parser cannot look ahead for another frame. It
// still waits while the terminator is missing, then judges the terminator as soon as the frame is
// complete.
TEST(TubeFrameParse, TerminatorIsCheckedOnceTheFrameIsComplete) {
    // The terminator position holds a wrong byte and nothing follows it.
    BytesMut buffer = header_announcing(2);
    buffer.extend(span_of("xy"));
    expect_waiting(buffer);
    buffer.put_u8(0x3a);
    FrameParse r = try_parse_frame(buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FrameError::Kind::BadTerminator);
}

}  // namespace
}  // namespace velmora_qor_webrtc
