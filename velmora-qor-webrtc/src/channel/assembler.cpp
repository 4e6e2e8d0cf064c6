/*
 * Splits outgoing frames into flagged fragments and rebuilds incoming ones. fragment_frame stamps
 * each piece with a header carrying a sequence id from a process-wide counter. On receive, accept
 * parses the header, finds or opens the pending entry for that id and hands the chunk to store,
 * which fills its slot and, once every slot is filled, returns the chunks as one frame. accept
 * holds the mutex while store, make_room and erase run, and every removal goes through erase so
 * that pending_, oldest_first_ and buffered_bytes_ stay in step.
 */
#include "velmora-qor-webrtc/src/channel/assembler.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/bytes/big_endian.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using platform::bytes::Bytes;
using platform::bytes::BytesMut;

constexpr std::string_view kSplitTarget = "velmora_qor_webrtc::channel::assembler";
// Reassembly is a step of the channel's receive path and logs as such.
constexpr std::string_view kReassemblyTarget = "velmora_qor_webrtc::channel::core";

// Relaxed ordering suffices because the counter publishes no other data, and each fetch_add still
// hands concurrent callers distinct values until it wraps.
std::atomic<uint32_t> g_next_sequence_id{0};

// For three fragments the flags are 0x03, 0x01 and 0x05; fragment_frame always makes at least two,
// so no fragment is both first and last.
uint8_t flags_for(size_t index, size_t count) {
    uint8_t flags = kFragmentFlag;
    if (index == 0) {
        flags |= kFirstFragmentFlag;
    }
    if (index + 1 == count) {
        flags |= kLastFragmentFlag;
    }
    return flags;
}

// Raises the byte budget to at least one whole frame, so a budget of 500 with a frame limit of
// 1000 becomes 1000; make_room relies on this to fit the sequence it spares.
ReassemblyLimits sane(ReassemblyLimits limits) {
    limits.max_buffered_bytes = std::max(limits.max_buffered_bytes, limits.max_frame_len);
    return limits;
}

}  // namespace

bool is_fragment(std::span<const uint8_t> message) {
    return !message.empty() && (message[0] & kFragmentFlag) != 0;
}

std::optional<FragmentHeader> parse_fragment_header(std::span<const uint8_t> message) {
    if (message.size() < kFragmentHeaderLen || !is_fragment(message)) {
        return std::nullopt;
    }
    return FragmentHeader{
        message[0],
        platform::bytes::read_u32_be(message, 1),
        platform::bytes::read_u16_be(message, 5),
        platform::bytes::read_u16_be(message, 7),
    };
}

uint32_t next_sequence_id() {
    return g_next_sequence_id.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::vector<Bytes>> fragment_frame(const Bytes& frame, size_t limit,
                                                 uint16_t max_fragments) {
    const size_t len = frame.size();
    // A limit of the header length or less would leave chunk_len at zero, and the division below
    // would then divide by zero.
    if (len <= limit || limit <= kFragmentHeaderLen) {
        return std::nullopt;
    }
    const size_t chunk_len = limit - kFragmentHeaderLen;
    // Ceiling division: with limit 16384, chunk_len is 16375, and a 40000-byte frame needs 3
    // fragments of 16384, 16384 and 7259 bytes.
    const size_t count = (len + chunk_len - 1) / chunk_len;
    if (count > max_fragments) {
        VQ_WARN(kSplitTarget,
                "Frame too large for fragmentation: {} bytes needs {} fragments (max: {})", len,
                count, max_fragments);
        return std::nullopt;
    }
    const uint32_t sequence_id = next_sequence_id();
    if (is_verbose_logging()) {
        VQ_DEBUG(kSplitTarget, "Fragmenting frame: {} bytes into {} fragments (seq_id: {})", len,
                 count, sequence_id);
    }
    // One storage block for all fragments: one allocation and one copy per frame.
    BytesMut storage = BytesMut::with_capacity(len + count * kFragmentHeaderLen);
    std::vector<Bytes> fragments;
    fragments.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t begin = i * chunk_len;
        storage.put_u8(flags_for(i, count));
        storage.put_u32_be(sequence_id);
        storage.put_u16_be(static_cast<uint16_t>(i));
        storage.put_u16_be(static_cast<uint16_t>(count));
        storage.extend(frame.span().subspan(begin, std::min(chunk_len, len - begin)));
        // split_to takes just the fragment written so far and leaves the rest of the storage's
        // capacity for the next one, so the fragments share one block.
        fragments.push_back(storage.split_to(storage.size()).freeze());
    }
    return fragments;
}

size_t ReassembledFrame::size() const {
    size_t total = 0;
    for (const Bytes& chunk : chunks) {
        total += chunk.size();
    }
    return total;
}

void ReassembledFrame::append_to(BytesMut& buffer) const {
    buffer.reserve(size());
    for (const Bytes& chunk : chunks) {
        buffer.extend(chunk.span());
    }
}

Bytes ReassembledFrame::join() const {
    BytesMut buffer = BytesMut::with_capacity(size());
    append_to(buffer);
    return std::move(buffer).freeze();
}

Reassembler::Reassembler(ReassemblyContext context, ReassemblyLimits limits)
    : context_(std::move(context)), limits_(sane(limits)) {}

FragmentResult Reassembler::accept(const Bytes& message) {
    const std::optional<FragmentHeader> header = parse_fragment_header(message.span());
    if (!header) {
        VQ_WARN(kReassemblyTarget, "Channel({}): Invalid fragment header (conversation_id: {})",
                context_.channel_id, context_.conversation_id);
        return {FragmentOutcome::InvalidHeader, {}};
    }
    // Checked before the lock, so a header announcing too many fragments never opens a pending
    // entry.
    if (header->total > limits_.max_total) {
        VQ_WARN(kReassemblyTarget, "Channel({}): Fragment total_frags {} exceeds cap {}, dropping",
                context_.channel_id, header->total, limits_.max_total);
        return {FragmentOutcome::TotalOverCap, {}};
    }
    std::lock_guard lock(mutex_);
    auto it = pending_.find(header->sequence_id);
    if (it == pending_.end()) {
        if (pending_.size() >= limits_.max_sequences) {
            VQ_WARN(kReassemblyTarget,
                    "Channel({}): Pending fragment map full ({} sequences), dropping seq_id {}",
                    context_.channel_id, pending_.size(), header->sequence_id);
            return {FragmentOutcome::PendingFull, {}};
        }
        // New ids go to the back, so the front is always the oldest, and age keeps this node so
        // that erase can unlink it without a search.
        oldest_first_.push_back(header->sequence_id);
        Pending fresh{std::vector<std::optional<Bytes>>(header->total), 0, 0,
                      std::prev(oldest_first_.end())};
        it = pending_.emplace(header->sequence_id, std::move(fresh)).first;
    }
    // The chunk is the message past its 9-byte header.
    return store(it, *header, message.slice(kFragmentHeaderLen, message.size()));
}

FragmentResult Reassembler::store(PendingMap::iterator it, const FragmentHeader& header,
                                  Bytes chunk) {
    Pending& pending = it->second;
    // When the sequence has slots, only this fragment is refused and the sequence keeps waiting.
    if (header.index >= pending.slots.size()) {
        // A sequence announced with no fragments at all can never fill up: do not let it stay.
        if (pending.slots.empty()) {
            erase(it);
        }
        return {FragmentOutcome::IndexOutOfRange, {}};
    }
    std::optional<Bytes>& slot = pending.slots[header.index];
    if (slot) {
        return {FragmentOutcome::Duplicate, {}};
    }
    if (could_exceed_frame_len(pending, header, chunk.size())) {
        VQ_WARN(kReassemblyTarget,
                "Channel({}): Fragmented frame (seq_id: {}) would exceed {} bytes, dropping the "
                "sequence (conversation_id: {})",
                context_.channel_id, header.sequence_id, limits_.max_frame_len,
                context_.conversation_id);
        erase(it);
        return {FragmentOutcome::FrameTooLarge, {}};
    }
    // Runs before the chunk is counted and spares this sequence. could_exceed_frame_len kept its
    // bytes plus the chunk within max_frame_len, which sane keeps within the budget, so evicting
    // the others always makes enough room.
    make_room(chunk.size(), header.sequence_id);
    pending.bytes += chunk.size();
    buffered_bytes_ += chunk.size();
    slot = std::move(chunk);
    ++pending.received;
    const size_t total = pending.slots.size();
    if (pending.received < total) {
        if (is_verbose_logging()) {
            VQ_DEBUG(kReassemblyTarget,
                     "Channel({}): Received fragment {}/{} (seq_id: {}, conversation_id: {})",
                     context_.channel_id, header.index + 1, header.total, header.sequence_id,
                     context_.conversation_id);
        }
        return {FragmentOutcome::Stored, {}};
    }
    ReassembledFrame frame;
    frame.chunks.reserve(total);
    // received reaches total only when every slot holds a chunk, since a filled slot is refused as
    // a duplicate, so each optional here has a value.
    for (std::optional<Bytes>& filled : pending.slots) {
        frame.chunks.push_back(std::move(*filled));
    }
    // erase also takes the sequence's bytes off buffered_bytes_.
    erase(it);
    if (is_verbose_logging()) {
        VQ_DEBUG(kReassemblyTarget,
                 "Channel({}): Reassembled fragmented frame (seq_id: {}, fragments: {}, "
                 "conversation_id: {})",
                 context_.channel_id, header.sequence_id, total, context_.conversation_id);
    }
    return {FragmentOutcome::Completed, std::move(frame)};
}

// Every fragment but the last carries a full chunk, so one of them already fixes the least length
// of the frame: more than one full chunk per remaining slot, plus at least one byte in the last.
bool Reassembler::could_exceed_frame_len(const Pending& pending, const FragmentHeader& header,
                                         size_t chunk_len) const {
    if (pending.bytes + chunk_len > limits_.max_frame_len) {
        return true;
    }
    const size_t total = pending.slots.size();
    const bool is_last = header.index + size_t{1} == total;
    // With max_frame_len 100 and 5 slots, a 30-byte fragment that is not the last implies at least
    // 4 × 30 + 1 = 121 bytes, so the sequence is dropped at once.
    return !is_last && chunk_len > 0 && (total - 1) * chunk_len + 1 > limits_.max_frame_len;
}

void Reassembler::make_room(size_t needed, uint32_t keep) {
    auto age = oldest_first_.begin();
    while (buffered_bytes_ + needed > limits_.max_buffered_bytes && age != oldest_first_.end()) {
        // The iterator moves on before erase, which unlinks the node it pointed at.
        const uint32_t victim = *age++;
        auto it = pending_.find(victim);
        // Skipping the sequence being filled keeps the chunk's destination, and a sequence holding
        // no bytes would free nothing.
        if (victim == keep || it->second.bytes == 0) {
            continue;
        }
        VQ_WARN(kReassemblyTarget,
                "Channel({}): Pending fragments exceed {} bytes, evicting seq_id {} with {} bytes "
                "(conversation_id: {})",
                context_.channel_id, limits_.max_buffered_bytes, victim, it->second.bytes,
                context_.conversation_id);
        erase(it);
    }
}

void Reassembler::erase(PendingMap::iterator it) {
    // The entry's bytes and age are read before pending_.erase destroys it.
    buffered_bytes_ -= it->second.bytes;
    oldest_first_.erase(it->second.age);
    pending_.erase(it);
}

size_t Reassembler::pending_sequences() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

size_t Reassembler::buffered_bytes() const {
    std::lock_guard lock(mutex_);
    return buffered_bytes_;
}

bool Reassembler::is_pending(uint32_t sequence_id) const {
    std::lock_guard lock(mutex_);
    return pending_.contains(sequence_id);
}

}  // namespace velmora_qor_webrtc::channel
