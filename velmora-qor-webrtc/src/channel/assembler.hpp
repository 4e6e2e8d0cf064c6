#pragma once
// Fragments: an encoded frame too long for one data-channel message travels as several, each with
// a 9-byte header, and is put together again before it enters the receive buffer.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace velmora_qor_webrtc::channel {

// flags u8, sequence id u32, index u16, total u16; all big-endian.
inline constexpr size_t kFragmentHeaderLen = 9;
// Set on every fragment. An encoded frame starts with the top byte of its conn_no, which is 0 for
// every connection number in use, so this bit tells a fragment from plain frame bytes.
inline constexpr uint8_t kFragmentFlag = 0x01;
inline constexpr uint8_t kFirstFragmentFlag = 0x02;
inline constexpr uint8_t kLastFragmentFlag = 0x04;

// What the sending path uses: frames longer than this are fragmented, into at most this many.
inline constexpr size_t kFragmentLimit = 16384;
inline constexpr uint16_t kMaxSentFragments = 256;

struct FragmentHeader {
    uint8_t flags = 0;
    uint32_t sequence_id = 0;
    uint16_t index = 0;
    uint16_t total = 0;
};

// True for a message the receiver takes as a fragment: not empty, fragment bit set.
bool is_fragment(std::span<const uint8_t> message);
// Empty when the message is shorter than the header or lacks the fragment bit.
std::optional<FragmentHeader> parse_fragment_header(std::span<const uint8_t> message);

// Draws the next id from the process-wide counter that all channels share; wraps at 2^32.
uint32_t next_sequence_id();

// The fragments of the frame in index order, each at most `limit` bytes; or nothing when the frame
// fits in `limit` bytes, when it would need more than max_fragments, or when limit leaves no room
// after the header. Then the frame is sent whole.
std::optional<std::vector<platform::bytes::Bytes>> fragment_frame(
    const platform::bytes::Bytes& frame, size_t limit, uint16_t max_fragments);

// A reassembled frame as the chunks it arrived in, so that it is copied once, straight into the
// place it is read from.
struct ReassembledFrame {
    std::vector<platform::bytes::Bytes> chunks;

    size_t size() const;
    void append_to(platform::bytes::BytesMut& buffer) const;
    platform::bytes::Bytes join() const;
};

enum class FragmentOutcome : uint8_t {
    Completed,        // the frame is whole
    Stored,           // kept; its sequence still lacks fragments
    Duplicate,        // its slot was filled already; the first copy stays
    IndexOutOfRange,  // beyond the total of its sequence
    InvalidHeader,    // too short, or not marked as a fragment
    TotalOverCap,     // announces more fragments than accepted
    PendingFull,      // a new sequence while too many are pending
    FrameTooLarge,    // its sequence could not make a frame the codec accepts; dropped whole
};

struct FragmentResult {
    FragmentOutcome outcome;
    ReassembledFrame frame;  // filled only when Completed
};

struct ReassemblyLimits {
    uint16_t max_total = 512;
    size_t max_sequences = 128;
    // The longest frame a sequence may build: a longer one would only be rejected by the parser.
    size_t max_frame_len = kMaxEncodedFrameLen;
    // All chunks of all pending sequences together; the oldest sequences make room for new data.
    // Never below max_frame_len, so the sequence being filled always fits.
    size_t max_buffered_bytes = 32 * 1024 * 1024;
};

// Names the channel in log lines.
struct ReassemblyContext {
    std::string channel_id;
    std::string conversation_id;
};

// The pending-fragment map of one channel. A sequence waits until all its fragments have arrived;
// only the count and byte limits remove an incomplete one.
class Reassembler {
  public:
    explicit Reassembler(ReassemblyContext context, ReassemblyLimits limits = {});

    // Chunks are kept as slices of the messages; the frame is copied only when it is read out.
    FragmentResult accept(const platform::bytes::Bytes& message);

    size_t pending_sequences() const;
    size_t buffered_bytes() const;
    bool is_pending(uint32_t sequence_id) const;

  private:
    struct Pending {
        std::vector<std::optional<platform::bytes::Bytes>> slots;
        uint16_t received = 0;
        size_t bytes = 0;
        std::list<uint32_t>::iterator age;
    };
    using PendingMap = std::unordered_map<uint32_t, Pending>;

    FragmentResult store(PendingMap::iterator it, const FragmentHeader& header,
                         platform::bytes::Bytes chunk);
    bool could_exceed_frame_len(const Pending& pending, const FragmentHeader& header,
                                size_t chunk_len) const;
    void make_room(size_t needed, uint32_t keep);
    void erase(PendingMap::iterator it);

    const ReassemblyContext context_;
    const ReassemblyLimits limits_;
    mutable std::mutex mutex_;
    PendingMap pending_;
    std::list<uint32_t> oldest_first_;
    size_t buffered_bytes_ = 0;
};

}  // namespace velmora_qor_webrtc::channel
