/*
 * Tests splitting an encoded frame into fragments and joining them back with a Reassembler.
 * fragment_frame cuts a frame into chunks, each behind a 9-byte header, and returns nothing when
 * the frame fits whole or would need more fragments than allowed. The header holds a flags byte,
 * then a big-endian sequence id, index and total, in the layout fragment() below builds by hand. A
 * Reassembler takes fragments one at a time through accept(), reports an outcome for each, and
 * yields the joined frame on the fragment that completes a sequence. The reassembly tests also pin
 * the limits on pending sequences, frame size and buffered bytes, and which stored sequence is
 * evicted when the byte budget runs out.
 */
#include "velmora-qor-webrtc/src/channel/assembler.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace velmora_qor_webrtc::channel {
namespace {

using platform::bytes::Bytes;
using platform::bytes::BytesMut;
using Outcome = FragmentOutcome;

// Byte i is i*31 plus i/251, cut to 8 bits, so content shifts with position and a misplaced or
// missing chunk changes the joined result.
Bytes pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 31 + i / 251);
    }
    return Bytes::from_vector(std::move(v));
}

// A fragment as a peer may send it, well-formed or not.
Bytes fragment(uint32_t seq, uint16_t index, uint16_t total, const Bytes& chunk,
               uint8_t flags = kFragmentFlag) {
    // The header is written field by field: 1 flags byte, a 4-byte sequence id, a 2-byte index and
    // a 2-byte total, all big-endian, then the chunk. Nothing checks the values, so tests can
    // build fragments that break the rules.
    BytesMut b;
    b.put_u8(flags);
    b.put_u32_be(seq);
    b.put_u16_be(index);
    b.put_u16_be(total);
    b.extend(chunk.span());
    return std::move(b).freeze();
}

Bytes chunk_of(std::string_view s) {
    return Bytes::copy_from(s);
}

// Every Reassembler gets the same fixed channel and conversation names, and the default limits
// unless a test passes its own.
Reassembler fresh(ReassemblyLimits limits = {}) {
    return Reassembler(ReassemblyContext{"ch", "conv"}, limits);
}

// When fragment_frame declines, this records a test failure and returns an empty list, so the
// caller's size check fails instead of reading an empty optional.
std::vector<Bytes> split(const Bytes& frame, size_t limit = kFragmentLimit,
                         uint16_t max_fragments = kMaxSentFragments) {
    auto fragments = fragment_frame(frame, limit, max_fragments);
    EXPECT_TRUE(fragments.has_value());
    return fragments.value_or(std::vector<Bytes>{});
}

TEST(FragmentSplit, FramesWithinTheLimitOrBeyondTheCapTravelWhole) {
    const struct {
        size_t frame_len;
        size_t limit;
        uint16_t max_fragments;
    } cases[] = {
        {0, kFragmentLimit, kMaxSentFragments},
        {16384, kFragmentLimit, kMaxSentFragments},
        {256 * 16375 + 1, kFragmentLimit, kMaxSentFragments},  // would need 257
        {100, 9, kMaxSentFragments},                           // no room for a chunk
        {30, 20, 2},                                           // 11-byte chunks: 3 needed
    };
    // Each case must make fragment_frame decline. They are an empty frame, a 16384-byte frame that
    // travels whole, and one byte more than the cap of fragments can carry. Then a limit equal to
    // the 9-byte header, and a 30-byte frame whose 11-byte chunks (20 − 9) need three fragments
    // against a cap of two.
    for (const auto& c : cases) {
        EXPECT_FALSE(fragment_frame(pattern(c.frame_len), c.limit, c.max_fragments).has_value())
            << c.frame_len << " / " << c.limit;
    }
}

TEST(FragmentSplit, ChunksFlagsAndHeaders) {
    const struct {
        size_t frame_len;
        std::vector<size_t> chunk_lens;
        std::vector<uint8_t> flags;
    } cases[] = {
        {16385, {16375, 10}, {0x03, 0x05}},
        {16375 * 2 + 1, {16375, 16375, 1}, {0x03, 0x01, 0x05}},
        {16375 * 3, {16375, 16375, 16375}, {0x03, 0x01, 0x05}},
    };
    // Full chunks are 16375 bytes, which fill 16384 bytes with the 9-byte header, so 16385 bytes
    // split as 16375 plus 10. The first fragment carries flags 0x03, middle ones 0x01 and the last
    // 0x05.
    for (const auto& c : cases) {
        const Bytes frame = pattern(c.frame_len);
        const std::vector<Bytes> fragments = split(frame);
        ASSERT_EQ(fragments.size(), c.chunk_lens.size()) << c.frame_len;
        // All fragments of one frame share the sequence id drawn for it, so the first fragment's
        // id is the reference for the rest.
        const uint32_t seq = parse_fragment_header(fragments[0].span())->sequence_id;
        std::string joined;
        for (size_t i = 0; i < fragments.size(); ++i) {
            const auto header = parse_fragment_header(fragments[i].span());
            ASSERT_TRUE(header.has_value());
            EXPECT_EQ(header->flags, c.flags[i]) << i;
            EXPECT_EQ(header->sequence_id, seq);
            EXPECT_EQ(header->index, i);
            EXPECT_EQ(header->total, fragments.size());
            EXPECT_EQ(fragments[i].size(), kFragmentHeaderLen + c.chunk_lens[i]) << i;
            EXPECT_LE(fragments[i].size(), kFragmentLimit);
            // Stripping the header from each fragment and joining the chunks in index order must
            // rebuild the frame byte for byte.
            joined += fragments[i].view().substr(kFragmentHeaderLen);
        }
        EXPECT_EQ(joined, frame.view());
    }
}

TEST(FragmentSplit, GoldenFragmentBytes) {
    const Bytes frame = chunk_of("0123456789abcdefghij");  // 20 bytes, 7 per chunk
    // A limit of 16 leaves 16 − 9 = 7 bytes per chunk, so 20 bytes become chunks of 7, 7 and 6.
    // That is exactly the cap of 3.
    const std::vector<Bytes> fragments = split(frame, 16, 3);
    ASSERT_EQ(fragments.size(), 3u);
    const uint32_t seq = parse_fragment_header(fragments[0].span())->sequence_id;
    // Sequence ids come from a shared counter, so the expected bytes take the id from the first
    // header and write it back big-endian rather than fixing it.
    const std::string seq_be{static_cast<char>(seq >> 24), static_cast<char>(seq >> 16),
                             static_cast<char>(seq >> 8), static_cast<char>(seq)};
    // Each expected fragment is the flags byte, the sequence id, index and total as two big-endian
    // 16-bit fields, then the chunk.
    const std::string expected[] = {
        std::string("\x03", 1) + seq_be + std::string("\x00\x00\x00\x03", 4) + "0123456",
        std::string("\x01", 1) + seq_be + std::string("\x00\x01\x00\x03", 4) + "789abcd",
        std::string("\x05", 1) + seq_be + std::string("\x00\x02\x00\x03", 4) + "efghij",
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fragments[i].view(), expected[i]) << i;
    }
}

TEST(FragmentSplit, TheSendingCapAllowsExactly256Fragments) {
    // 256 full chunks of 16375 bytes need exactly 256 fragments, the sending cap. The first test
    // shows one byte more is refused.
    const std::vector<Bytes> fragments = split(pattern(256 * 16375));
    ASSERT_EQ(fragments.size(), 256u);
    EXPECT_EQ(parse_fragment_header(fragments.back().span())->flags, 0x05);
    EXPECT_EQ(parse_fragment_header(fragments.back().span())->total, 256);
}

TEST(FragmentSplit, SequenceIdsAreDistinctAcrossThreads) {
    // Two splits in a row draw consecutive ids, since nothing else in this test draws between
    // them.
    const uint32_t a = parse_fragment_header(split(pattern(16385))[0].span())->sequence_id;
    const uint32_t b = parse_fragment_header(split(pattern(16385))[0].span())->sequence_id;
    EXPECT_EQ(b, a + 1);

    constexpr int kThreads = 4;
    constexpr int kEach = 1000;
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    // Four threads draw 1000 ids each at the same time. 4000 distinct values show no two draws
    // returned the same id.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i) {
                drawn[t].push_back(next_sequence_id());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<uint32_t> distinct;
    for (const auto& ids : drawn) {
        distinct.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(distinct.size(), size_t{kThreads * kEach});
}

TEST(FragmentSplit, OnlyFragmentsCarryTheFragmentBit) {
    BytesMut frame;
    // A frame encoded the normal way is not a fragment, while every fragment cut from the same
    // bytes is. An empty message is neither.
    encode_frame_into(Frame{0x00ffffff, 1, pattern(20000)}, frame);
    const Bytes encoded = std::move(frame).freeze();
    EXPECT_FALSE(is_fragment(encoded.span()));
    for (const Bytes& f : split(encoded)) {
        EXPECT_TRUE(is_fragment(f.span()));
    }
    EXPECT_FALSE(is_fragment({}));
}

// Feeds the fragments in the given order; only the last may complete the frame.
Bytes reassemble(Reassembler& r, const std::vector<Bytes>& fragments,
                 const std::vector<size_t>& order) {
    // Every fragment but the last must be held as Stored. The last must complete the sequence, and
    // its frame is joined into one buffer for comparison.
    for (size_t k = 0; k + 1 < order.size(); ++k) {
        EXPECT_EQ(r.accept(fragments[order[k]]).outcome, Outcome::Stored) << k;
    }
    FragmentResult last = r.accept(fragments[order.back()]);
    EXPECT_EQ(last.outcome, Outcome::Completed);
    return last.frame.join();
}

TEST(FragmentReassembly, AnyArrivalOrderRestoresTheFrame) {
    // 5 × 16375 − 3 bytes need five fragments, the last one three bytes short.
    const Bytes frame = pattern(5 * 16375 - 3);
    const std::vector<Bytes> fragments = split(frame);
    ASSERT_EQ(fragments.size(), 5u);
    // The orders are ascending, reversed and shuffled. Chunks are placed by index, so arrival
    // order must not change the result.
    const std::vector<std::vector<size_t>> orders = {
        {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}};
    for (const auto& order : orders) {
        Reassembler r = fresh();
        EXPECT_TRUE(reassemble(r, fragments, order) == frame);
        // A completed sequence releases its entry and all its buffered bytes.
        EXPECT_EQ(r.pending_sequences(), 0u);
        EXPECT_EQ(r.buffered_bytes(), 0u);
    }
}

TEST(FragmentReassembly, ReassembledFrameParsesIntoTheOriginal) {
    const Frame original{42, 99, pattern(70000)};
    BytesMut wire;
    encode_frame_into(original, wire);
    const std::vector<Bytes> fragments = split(std::move(wire).freeze());

    Reassembler r = fresh();
    BytesMut receive_buffer;
    // Fragments are fed as a receive loop would feed them. Only a completed frame is appended to
    // the buffer the frame parser reads.
    for (const Bytes& f : fragments) {
        FragmentResult result = r.accept(f);
        if (result.outcome == Outcome::Completed) {
            result.frame.append_to(receive_buffer);
        }
    }
    // Parsing the joined bytes must recover the connection number and payload of the frame that
    // was split.
    FrameParse parsed = try_parse_frame(receive_buffer);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    EXPECT_EQ((*parsed)->conn_no, 42u);
    EXPECT_TRUE((*parsed)->payload == original.payload);
}

TEST(FragmentReassembly, DuplicatesKeepTheFirstCopy) {
    Reassembler r = fresh();
    EXPECT_EQ(r.accept(fragment(7, 0, 2, chunk_of("first"))).outcome, Outcome::Stored);
    // A second fragment with the same sequence and index is reported Duplicate and its chunk is
    // dropped, so "again" never reaches the joined frame.
    EXPECT_EQ(r.accept(fragment(7, 0, 2, chunk_of("again"))).outcome, Outcome::Duplicate);
    FragmentResult done = r.accept(fragment(7, 1, 2, chunk_of("+last")));
    ASSERT_EQ(done.outcome, Outcome::Completed);
    EXPECT_EQ(done.frame.join().view(), "first+last");

    // A late copy after completion starts a new sequence that never completes.
    EXPECT_EQ(r.accept(fragment(7, 1, 2, chunk_of("+last"))).outcome, Outcome::Stored);
    EXPECT_TRUE(r.is_pending(7));
}

TEST(FragmentReassembly, TheFirstTotalSeenGovernsTheSequence) {
    Reassembler r = fresh();
    // Total 3 from the first fragment fixes the sequence's size. Index 4 is out of range even
    // though its own total says 5. Index 1 is stored because 1 < 3, and the third distinct index
    // completes the sequence.
    EXPECT_EQ(r.accept(fragment(1, 0, 3, chunk_of("a"))).outcome, Outcome::Stored);
    EXPECT_EQ(r.accept(fragment(1, 4, 5, chunk_of("x"))).outcome, Outcome::IndexOutOfRange);
    EXPECT_EQ(r.accept(fragment(1, 1, 5, chunk_of("b"))).outcome, Outcome::Stored);
    FragmentResult done = r.accept(fragment(1, 2, 3, chunk_of("c")));
    ASSERT_EQ(done.outcome, Outcome::Completed);
    EXPECT_EQ(done.frame.join().view(), "abc");
}

TEST(FragmentReassembly, MalformedFragmentsAreDroppedWithoutTrace) {
    const struct {
        Bytes message;
        Outcome outcome;
    } cases[] = {
        {chunk_of("\x01\x00\x00\x00\x01"), Outcome::InvalidHeader},  // 5 bytes
        {fragment(2, 0, 2, chunk_of("x"), kFirstFragmentFlag), Outcome::InvalidHeader},
        {fragment(3, 0, 513, chunk_of("x")), Outcome::TotalOverCap},
        {fragment(4, 0, 0, chunk_of("x")), Outcome::IndexOutOfRange},
    };
    // Each refused fragment must leave no pending sequence and no buffered bytes. Five bytes are
    // shorter than the 9-byte header. A flags byte of kFirstFragmentFlag alone counts as a bad
    // header. 513 exceeds the receiving cap on total, and total 0 leaves no valid index.
    for (const auto& c : cases) {
        Reassembler r = fresh();
        EXPECT_EQ(r.accept(c.message).outcome, c.outcome);
        EXPECT_EQ(r.pending_sequences(), 0u);
        EXPECT_EQ(r.buffered_bytes(), 0u);
    }
    Reassembler r = fresh();
    // 512 is the largest total accepted, so index 511 of 512 is stored.
    EXPECT_EQ(r.accept(fragment(5, 511, 512, chunk_of("x"))).outcome, Outcome::Stored);
}

TEST(FragmentReassembly, TooManyPendingSequencesRefusesNewOnesOnly) {
    Reassembler r = fresh();
    // 128 sequences fill the table of pending ones, and the 129th new sequence is refused without
    // an entry. A fragment of an existing sequence is still taken, and by completing it frees a
    // slot for the refused one.
    for (uint32_t seq = 0; seq < 128; ++seq) {
        ASSERT_EQ(r.accept(fragment(seq, 0, 2, chunk_of("a"))).outcome, Outcome::Stored);
    }
    EXPECT_EQ(r.accept(fragment(128, 0, 2, chunk_of("a"))).outcome, Outcome::PendingFull);
    EXPECT_FALSE(r.is_pending(128));
    EXPECT_EQ(r.accept(fragment(5, 1, 2, chunk_of("b"))).outcome, Outcome::Completed);
    EXPECT_EQ(r.accept(fragment(128, 0, 2, chunk_of("a"))).outcome, Outcome::Stored);
    EXPECT_EQ(r.pending_sequences(), 128u);
}

// A peer must not be able to build, from fragments, a frame the parser would refuse, nor make the
// receiver hold the bytes of one.
TEST(FragmentReassembly, SequencesThatCannotMakeAnAcceptableFrameAreDropped) {
    // Full chunks of a frame cut into 512 pieces: 511 of them and one more byte must still fit.
    const size_t widest_full_chunk = (kMaxEncodedFrameLen - 1) / 511;
    // An early non-last chunk is judged as if every other non-last chunk were as wide. One byte
    // past widest_full_chunk therefore already implies a frame beyond kMaxEncodedFrameLen. A last
    // chunk is judged by its own length, up to kMaxEncodedFrameLen for a two-piece frame.
    const struct {
        uint16_t index;
        uint16_t total;
        size_t chunk_len;
        Outcome outcome;
    } cases[] = {
        {0, 512, widest_full_chunk, Outcome::Stored},
        {0, 512, widest_full_chunk + 1, Outcome::FrameTooLarge},
        {510, 512, widest_full_chunk + 1, Outcome::FrameTooLarge},
        {511, 512, widest_full_chunk + 1, Outcome::Stored},  // a last chunk may be short
        {1, 2, kMaxEncodedFrameLen, Outcome::Stored},
        {1, 2, kMaxEncodedFrameLen + 1, Outcome::FrameTooLarge},
    };
    for (const auto& c : cases) {
        Reassembler r = fresh();
        EXPECT_EQ(r.accept(fragment(9, c.index, c.total, pattern(c.chunk_len))).outcome, c.outcome)
            << c.index << "/" << c.total << " of " << c.chunk_len;
        // A refused fragment leaves no pending sequence, and a stored one leaves its sequence
        // pending.
        EXPECT_EQ(r.is_pending(9), c.outcome == Outcome::Stored);
    }

    // Received bytes that together pass the limit end the sequence as soon as they would.
    Reassembler r = fresh();
    // A last chunk of kMaxEncodedFrameLen − 10 bytes fits alone. Eleven more bytes bring the total
    // received to kMaxEncodedFrameLen + 1, so the sequence is dropped with everything it held.
    ASSERT_EQ(r.accept(fragment(9, 2, 3, pattern(kMaxEncodedFrameLen - 10))).outcome,
              Outcome::Stored);
    EXPECT_EQ(r.accept(fragment(9, 0, 3, pattern(11))).outcome, Outcome::FrameTooLarge);
    EXPECT_FALSE(r.is_pending(9));
    EXPECT_EQ(r.buffered_bytes(), 0u);
}

TEST(FragmentReassembly, TheLargestAcceptedFrameStillPassesThrough) {
    BytesMut wire;
    encode_frame_into(Frame{1, 2, pattern(kMaxPayloadLen)}, wire);
    // Limit 65536 and cap 512 let the largest encoded frame be split within the receiving cap on
    // total.
    const std::vector<Bytes> fragments = split(std::move(wire).freeze(), 65536, 512);
    std::vector<size_t> order(fragments.size());
    // iota over reverse iterators fills order with n − 1 down to 0, so fragments arrive last first
    // and index 0 completes the frame.
    std::iota(order.rbegin(), order.rend(), 0);
    Reassembler r = fresh();
    EXPECT_EQ(reassemble(r, fragments, order).size(), kMaxEncodedFrameLen);
}

TEST(FragmentReassembly, BufferedBytesStayWithinTheBudgetByEvictingTheOldest) {
    const struct {
        uint32_t seq;
        uint16_t index;
        uint16_t total;
        size_t chunk_len;
        Outcome outcome;
        size_t buffered_after;
        std::set<uint32_t> pending_after;
    } steps[] = {
        {1, 0, 2, 90, Outcome::Stored, 90, {1}},
        {2, 0, 2, 90, Outcome::Stored, 180, {1, 2}},
        {3, 0, 3, 40, Outcome::Stored, 220, {1, 2, 3}},
        {4, 0, 2, 90, Outcome::Stored, 220, {2, 3, 4}},  // the oldest makes room
        {2, 1, 2, 10, Outcome::Completed, 130, {3, 4}},
        {5, 0, 2, 90, Outcome::Stored, 220, {3, 4, 5}},
        {3, 1, 3, 40, Outcome::Stored, 170, {3, 5}},  // the oldest is being filled: the next goes
    };
    // The budget is 250 with a frame limit of 100. At step 4, storing 90 more would make 310, so
    // the oldest sequence, 1, is evicted (220 − 90 + 90 = 220). Completing 2 removes its 90, and
    // its final 10 never count (130). At the last step 220 + 40 = 260 would overflow; the oldest,
    // 3, is the one receiving, so 4 is evicted instead (260 − 90 = 170).
    Reassembler r = fresh({.max_frame_len = 100, .max_buffered_bytes = 250});
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        EXPECT_EQ(r.accept(fragment(s.seq, s.index, s.total, pattern(s.chunk_len))).outcome,
                  s.outcome)
            << "step " << i;
        EXPECT_EQ(r.buffered_bytes(), s.buffered_after) << "step " << i;
        EXPECT_EQ(r.pending_sequences(), s.pending_after.size()) << "step " << i;
        // Sequences 1 to 5 are checked one by one, so evicting the wrong sequence shows even when
        // the counts match.
        for (uint32_t seq = 1; seq <= 5; ++seq) {
            EXPECT_EQ(r.is_pending(seq), s.pending_after.contains(seq)) << "step " << i;
        }
    }
}

TEST(FragmentReassembly, BudgetNeverFallsBelowOneWholeFrame) {
    // A budget of 10 is below the frame limit of 100, yet a 60-byte chunk is stored and the frame
    // completes. The budget in effect is therefore at least one whole frame.
    Reassembler r = fresh({.max_frame_len = 100, .max_buffered_bytes = 10});
    EXPECT_EQ(r.accept(fragment(1, 0, 2, pattern(60))).outcome, Outcome::Stored);
    EXPECT_EQ(r.accept(fragment(1, 1, 2, pattern(40))).outcome, Outcome::Completed);
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
