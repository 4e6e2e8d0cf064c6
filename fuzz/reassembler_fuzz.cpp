// Feeds arbitrary data-channel messages to one channel's fragment reassembler under small limits,
// so that eviction and every drop path are reached, and checks that memory stays bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/assembler.hpp"

namespace {

using platform::bytes::Bytes;
using namespace velmora_qor_webrtc::channel;

constexpr size_t kConfigLen = 4;

// Maps the four config bytes to small limits: max_total 0 to 31, max_sequences 0 to 8, and both
// byte limits as multiples of 16 up to 4080. Example: bytes {40, 10, 3, 0} give max_total 8,
// max_sequences 1, max_frame_len 48 and max_buffered_bytes 0.
ReassemblyLimits limits_from(std::span<const uint8_t> config) {
    ReassemblyLimits limits;
    limits.max_total = config[0] % 32;
    limits.max_sequences = config[1] % 9;
    limits.max_frame_len = size_t{config[2]} * 16;
    limits.max_buffered_bytes = size_t{config[3]} * 16;
    return limits;
}

// Big-endian read of the first two bytes; callers pass spans that have at least two.
uint16_t be16(std::span<const uint8_t> p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// State taken just before accept, so the checks can tell what that one message changed.
struct Observed {
    size_t buffered;
    size_t pending;
};

void check_bounds(const Reassembler& reassembler, const ReassemblyLimits& limits) {
    // Buffered bytes may reach whichever limit is larger, so a zero buffered-byte limit still
    // allows up to max_frame_len.
    const size_t byte_cap = std::max(limits.max_buffered_bytes, limits.max_frame_len);
    FUZZ_CHECK(reassembler.buffered_bytes() <= byte_cap);
    FUZZ_CHECK(reassembler.pending_sequences() <= limits.max_sequences);
}

void check_outcome(const Reassembler& reassembler, const ReassemblyLimits& limits,
                   const Bytes& message, const FragmentResult& result, Observed before) {
    const std::span<const uint8_t> m = message.span();
    // Any message shorter than the header, or without the flag bit in its first byte, must come
    // back InvalidHeader and leave the buffered bytes as they were.
    const bool header_ok = m.size() >= kFragmentHeaderLen && (m[0] & kFragmentFlag) != 0;
    FUZZ_CHECK((result.outcome == FragmentOutcome::InvalidHeader) == !header_ok);
    if (!header_ok) {
        FUZZ_CHECK(reassembler.buffered_bytes() == before.buffered);
        return;
    }
    // Header layout after the flag byte: sequence id in bytes 1 to 4, index in 5 and 6, total in 7
    // and 8, all big-endian. For example, bytes 1 to 4 of 00 00 01 02 give sequence 258.
    const uint32_t sequence_id =
        uint32_t{m[1]} << 24 | uint32_t{m[2]} << 16 | uint32_t{m[3]} << 8 | m[4];
    const uint16_t index = be16(m.subspan(5));
    const uint16_t total = be16(m.subspan(7));
    const Bytes payload = message.slice(kFragmentHeaderLen, message.size());
    // TotalOverCap is reported exactly when this fragment's total is above max_total, whatever the
    // other fields hold.
    FUZZ_CHECK((result.outcome == FragmentOutcome::TotalOverCap) == (total > limits.max_total));
    switch (result.outcome) {
        case FragmentOutcome::Completed:
            FUZZ_CHECK(result.frame.size() <= limits.max_frame_len);
            // The sequence keeps the total its first fragment announced, which may differ.
            FUZZ_CHECK(index < result.frame.chunks.size());
            FUZZ_CHECK(result.frame.chunks[index] == payload);
            FUZZ_CHECK(result.frame.join().size() == result.frame.size());
            FUZZ_CHECK(!reassembler.is_pending(sequence_id));
            break;
        case FragmentOutcome::Stored:
        case FragmentOutcome::Duplicate:
            FUZZ_CHECK(reassembler.is_pending(sequence_id));
            break;
        case FragmentOutcome::IndexOutOfRange:
            // Out of range either against this fragment's own total or, for a sequence already
            // pending, against the total it first stored.
            FUZZ_CHECK(index >= total || reassembler.is_pending(sequence_id));
            FUZZ_CHECK(reassembler.buffered_bytes() == before.buffered);
            break;
        case FragmentOutcome::PendingFull:
            // PendingFull is allowed only if the pending count was already at the limit before
            // this message.
            FUZZ_CHECK(before.pending >= limits.max_sequences);
            FUZZ_CHECK(!reassembler.is_pending(sequence_id));
            break;
        case FragmentOutcome::FrameTooLarge:
            FUZZ_CHECK(!reassembler.is_pending(sequence_id));
            FUZZ_CHECK(reassembler.buffered_bytes() <= before.buffered);
            break;
        case FragmentOutcome::TotalOverCap:
        case FragmentOutcome::InvalidHeader:
            break;
    }
    if (result.outcome != FragmentOutcome::Completed) {
        FUZZ_CHECK(result.frame.chunks.empty());
    }
    // Only Stored, Completed and FrameTooLarge may change the buffered bytes; every other outcome
    // leaves them as they were.
    if (result.outcome != FragmentOutcome::Stored && result.outcome != FragmentOutcome::Completed &&
        result.outcome != FragmentOutcome::FrameTooLarge) {
        FUZZ_CHECK(reassembler.buffered_bytes() == before.buffered);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No logger is installed, so nothing is printed, but every log text is still formatted.
    platform::log::set_max_level(platform::log::LevelFilter::Trace);
    return 0;
}

// Layout: four bytes of limits, then messages, each a length byte followed by that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs too short for the four limit bytes are skipped.
    if (size < kConfigLen) {
        return 0;
    }
    const std::span<const uint8_t> input(data, size);
    const ReassemblyLimits limits = limits_from(input.first(kConfigLen));
    // A fresh reassembler per input, so no pending sequence carries over into the next input.
    Reassembler reassembler({"fuzz", "fuzz"}, limits);
    size_t pos = kConfigLen;
    while (pos < input.size()) {
        // The length byte is clamped to what is left: a length of 200 with 5 bytes after it yields
        // a 5-byte message, and a length of 0 yields an empty one, which must be an invalid
        // header.
        const size_t len = std::min<size_t>(input[pos], input.size() - pos - 1);
        const Bytes message = Bytes::copy_from(input.subspan(pos + 1, len));
        pos += 1 + len;
        const Observed before{reassembler.buffered_bytes(), reassembler.pending_sequences()};
        const FragmentResult result = reassembler.accept(message);
        check_outcome(reassembler, limits, message, result, before);
        // Bounds are checked after every message, not only at the end, so a limit passed in the
        // middle of the input is caught.
        check_bounds(reassembler, limits);
    }
    return 0;
}
