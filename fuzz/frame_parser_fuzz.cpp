// Feeds arbitrary bytes to the tunnel frame parser the way the receive path does: appended in
// chunks, parsed until more bytes are needed or the stream is found corrupt.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace {

using platform::bytes::BytesMut;
using velmora_qor_webrtc::FrameError;
using velmora_qor_webrtc::FrameParse;
using velmora_qor_webrtc::kFrameHeaderLen;
using velmora_qor_webrtc::kFrameOverhead;
using velmora_qor_webrtc::kFrameTerminator;
using velmora_qor_webrtc::kMaxPayloadLen;

struct Parsed {
    velmora_qor_webrtc::Frame frame;
    size_t offset;  // where its wire form starts in the stream
};

uint64_t announced_len(std::span<const uint8_t> front) {
    return uint64_t{front[12]} << 24 | uint64_t{front[13]} << 16 | uint64_t{front[14]} << 8 |
           front[15];
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::ranges::equal(a, b);
}

// The buffer is left untouched, and what it holds justifies the verdict.
void check_error(const FrameError& error, const BytesMut& buffer, size_t before) {
    FUZZ_CHECK(buffer.size() == before);
    FUZZ_CHECK(before >= kFrameHeaderLen);
    const uint64_t len = announced_len(buffer.span());
    FUZZ_CHECK(error.payload_len == len);
    if (error.kind == FrameError::Kind::Oversized) {
        FUZZ_CHECK(len > kMaxPayloadLen);
    } else {
        FUZZ_CHECK(len <= kMaxPayloadLen && before >= len + kFrameOverhead);
        FUZZ_CHECK(buffer[kFrameHeaderLen + len] != kFrameTerminator);
    }
}

void check_need_more(const BytesMut& buffer, size_t before) {
    FUZZ_CHECK(buffer.size() == before);
    if (before >= kFrameHeaderLen) {
        FUZZ_CHECK(before < announced_len(buffer.span()) + kFrameOverhead);
    }
}

void check_frame(const Parsed& parsed, size_t consumed, std::span<const uint8_t> stream) {
    FUZZ_CHECK(parsed.frame.encoded_len() <= consumed);
    BytesMut again;
    velmora_qor_webrtc::encode_frame_into(parsed.frame, again);
    FUZZ_CHECK(same_bytes(again.span(), stream.subspan(parsed.offset, consumed)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No logger is installed, so nothing is printed, but every log text is still formatted.
    platform::log::set_max_level(platform::log::LevelFilter::Trace);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte sets how much arrives at a time, so frames straddle arrivals.
    const size_t chunk = size_t{data[0]} + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    BytesMut buffer;
    std::vector<Parsed> frames;
    size_t arrived = 0;
    size_t offset = 0;
    bool corrupt = false;
    while (!corrupt && arrived < stream.size()) {
        const size_t n = std::min(chunk, stream.size() - arrived);
        buffer.extend(stream.subspan(arrived, n));
        arrived += n;
        for (;;) {
            const size_t before = buffer.size();
            FrameParse result = velmora_qor_webrtc::try_parse_frame(buffer);
            if (!result) {
                check_error(result.error(), buffer, before);
                corrupt = true;
                break;
            }
            if (!*result) {
                check_need_more(buffer, before);
                break;
            }
            const size_t consumed = before - buffer.size();
            FUZZ_CHECK(consumed > 0);
            frames.push_back(Parsed{std::move(**result), offset});
            check_frame(frames.back(), consumed, stream);
            offset += consumed;
        }
        FUZZ_CHECK(same_bytes(buffer.span(), stream.subspan(offset, arrived - offset)));
    }
    // Payloads are slices of the receive buffer: later appends must not have touched them.
    for (const Parsed& parsed : frames) {
        const auto wire =
            stream.subspan(parsed.offset + kFrameHeaderLen, parsed.frame.payload.size());
        FUZZ_CHECK(same_bytes(parsed.frame.payload.span(), wire));
    }
    return 0;
}
