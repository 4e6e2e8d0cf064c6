/*
 * Tests the two buffer types: Bytes, a read-only view into reference-counted storage that copies
 * and slices share, and BytesMut, a growable writer that splits parts off and freezes them into
 * Bytes. BlockDelta reads the library's count of live storage blocks, so each test can tell
 * whether an operation shared, allocated or freed storage. Most tests check byte contents together
 * with data pointers, because equal pointers are what show that no copy was made. The later
 * BytesMut tests check that bytes already handed out stay unchanged however the writer grows,
 * reserves or is overwritten afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "platform/bytes/bytes.hpp"

namespace platform::bytes {
namespace {

// Counts the storage blocks made (positive) or freed (negative) since construction.
class BlockDelta {
  public:
    // Yields the signed change in live blocks. For example, one block created and none freed since
    // construction yields 1, and a return to the starting count yields 0.
    long operator()() const { return static_cast<long>(live_storage_blocks()) - start_; }

  private:
    // Captured when the object is built, so a BlockDelta declared first in a test counts only the
    // blocks that test makes.
    long start_ = static_cast<long>(live_storage_blocks());
};

// Copy construction, copy assignment and slicing add no storage, which is why four values still
// count one block. slice(6, 11) is half-open and covers bytes 6 to 10 of "hello world", which
// gives "world" at a.data() + 6.
TEST(Bytes, CopiesAndSlicesShareStorage) {
    BlockDelta blocks;
    Bytes a = Bytes::copy_from(std::string_view("hello world"));
    Bytes b = a;
    Bytes c;
    c = a;
    Bytes s = a.slice(6, 11);
    EXPECT_EQ(blocks(), 1);
    EXPECT_EQ(b.data(), a.data());
    EXPECT_EQ(c.data(), a.data());
    EXPECT_EQ(s.data(), a.data() + 6);
    EXPECT_EQ(s.view(), "world");
    EXPECT_EQ(b, a);
    EXPECT_FALSE(s == a);
}

// split_to(n) returns the first n bytes and keeps the rest, while split_off(n) returns everything
// from n onward and keeps the first n. On "abcdef", split_to(2) gives "ab" and leaves "cdef" at
// base + 2. split_off(1) then leaves "c" and returns "def" at base + 3.
TEST(Bytes, SplitToAndSplitOffKeepTheOtherPart) {
    Bytes a = Bytes::copy_from(std::string_view("abcdef"));
    const uint8_t* base = a.data();
    Bytes head = a.split_to(2);
    EXPECT_EQ(head.view(), "ab");
    EXPECT_EQ(a.view(), "cdef");
    EXPECT_EQ(a.data(), base + 2);
    Bytes tail = a.split_off(1);
    EXPECT_EQ(a.view(), "c");
    EXPECT_EQ(tail.view(), "def");
    EXPECT_EQ(tail.data(), base + 3);
    // Splitting at exactly the size is allowed and leaves the source empty.
    EXPECT_EQ(a.split_to(1).view(), "c");
    EXPECT_TRUE(a.empty());
}

TEST(Bytes, OutOfRangeArgumentsThrow) {
    const Bytes a = Bytes::copy_from(std::string_view("abc"));
    // Every bound is checked against the size of 3: slice(2, 1) has start past end, slice(0, 4)
    // has end past size, and slice(4, 4) starts past size even though its range is empty. Index 3,
    // split points of 4 and index 0 of an empty Bytes all throw too. The splits act on a copy,
    // Bytes(a), because a is const.
    const std::function<void()> calls[] = {
        [&] { a.slice(2, 1); },    [&] { a.slice(0, 4); },        [&] { a.slice(4, 4); },
        [&] { (void)a[3]; },       [&] { Bytes(a).split_to(4); }, [&] { Bytes(a).split_off(4); },
        [&] { (void)Bytes()[0]; },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        EXPECT_THROW(calls[i](), std::out_of_range) << "call " << i;
    }
    // A throwing call leaves the original view as it was.
    EXPECT_EQ(a.view(), "abc");
}

// from_vector takes over the vector's buffer, so the Bytes points at the same address the vector
// held.
TEST(Bytes, FromVectorAdoptsWithoutCopy) {
    std::vector<uint8_t> v{1, 2, 3};
    const uint8_t* original = v.data();
    Bytes b = Bytes::from_vector(std::move(v));
    EXPECT_EQ(b.data(), original);
    EXPECT_EQ(b[2], 3);
    // Reading through original is still valid here because b now owns that buffer.
    EXPECT_EQ(b, Bytes::copy_from(std::span<const uint8_t>(original, 3)));
    EXPECT_TRUE(Bytes::from_vector({}).empty());
}

// adopt_malloced takes ownership of memory from malloc, and a single block tracks it for all
// views, slices included.
TEST(Bytes, AdoptedMallocMemoryLivesUntilTheLastViewGoes) {
    BlockDelta blocks;
    {
        auto* raw = static_cast<uint8_t*>(std::malloc(5));
        std::memcpy(raw, "hello", 5);
        Bytes whole = Bytes::adopt_malloced(raw, 5);
        EXPECT_EQ(whole.data(), raw);
        Bytes tail = whole.slice(3, 5);
        // Assigning an empty Bytes drops whole's reference, which leaves tail as the only holder.
        whole = Bytes();
        // The slice alone keeps the memory (the sanitizer run sees a use after free otherwise).
        EXPECT_EQ(tail.view(), "lo");
        EXPECT_EQ(blocks(), 1);
    }
    EXPECT_EQ(blocks(), 0);
    // Nothing to view: freed at once, and no block is made.
    EXPECT_TRUE(Bytes::adopt_malloced(std::malloc(1), 0).empty());
    // A null pointer with length zero is accepted as well, and gives an empty view.
    EXPECT_TRUE(Bytes::adopt_malloced(nullptr, 0).empty());
    EXPECT_EQ(blocks(), 0);
}

// A slice taken from a copy keeps the block alive after both the original and the copy have gone
// out of scope.
TEST(Bytes, StorageFreedWithTheLastView) {
    BlockDelta blocks;
    {
        Bytes survivor;
        {
            Bytes a = Bytes::copy_from(std::string_view("xyz"));
            Bytes b = a;
            survivor = b.slice(1, 2);
            EXPECT_EQ(blocks(), 1);
        }
        EXPECT_EQ(blocks(), 1);
        EXPECT_EQ(survivor.view(), "y");
    }
    EXPECT_EQ(blocks(), 0);
    // An empty copy allocates no block.
    EXPECT_TRUE(Bytes::copy_from(std::string_view()).empty());
    EXPECT_EQ(blocks(), 0);
}

// The put_* calls write the most significant byte first, so 0x0203 becomes bytes 2, 3. The 16
// bytes written overflow the starting capacity of 4, so the buffer has to grow.
TEST(BytesMut, WritesBigEndianAndTracksLength) {
    BytesMut buf = BytesMut::with_capacity(4);
    buf.put_u8(0x01);
    buf.put_u16_be(0x0203);
    buf.put_u32_be(0x04050607);
    buf.put_u64_be(0x08090a0b0c0d0e0fULL);
    buf.extend(std::string_view("\x10"));
    const std::vector<uint8_t> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(std::vector<uint8_t>(buf.span().begin(), buf.span().end()), expected);
    EXPECT_GE(buf.capacity(), 16u);

    // resize fills new bytes with the given value. truncate to a length above the size changes
    // nothing, as the 10-after-3 call shows, and resize to a smaller size drops the tail.
    buf.resize(18, 0xAA);
    EXPECT_EQ(buf[16], 0xAA);
    EXPECT_EQ(buf[17], 0xAA);
    buf.truncate(3);
    EXPECT_EQ(buf.size(), 3u);
    buf.truncate(10);
    EXPECT_EQ(buf.size(), 3u);
    buf.resize(1);
    EXPECT_EQ(buf.view(), "\x01");
    // Indexing is checked against size, not capacity, so index 1 throws at size 1.
    EXPECT_THROW(buf[1], std::out_of_range);
}

// advance(2) drops the front and shrinks capacity by the same amount, from 32 to 30. clear empties
// the buffer and keeps those 30.
TEST(BytesMut, ClearKeepsCapacityAdvanceDropsFront) {
    BytesMut buf = BytesMut::with_capacity(32);
    buf.extend(std::string_view("abcdef"));
    const uint8_t* base = buf.data();
    buf.advance(2);
    EXPECT_EQ(buf.view(), "cdef");
    EXPECT_EQ(buf.data(), base + 2);
    EXPECT_EQ(buf.capacity(), 30u);
    buf.clear();
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.capacity(), 30u);
    EXPECT_THROW(buf.advance(1), std::out_of_range);
}

// split_to(10) on 13 bytes with capacity 100 gives head capacity 10. buf keeps the other 90 and
// starts right after head, all within one block.
TEST(BytesMut, SplitToSharesStorageAndShrinksCapacity) {
    BlockDelta blocks;
    BytesMut buf = BytesMut::with_capacity(100);
    buf.extend(std::string_view("0123456789abc"));
    BytesMut head = buf.split_to(10);
    EXPECT_EQ(blocks(), 1);
    EXPECT_EQ(head.view(), "0123456789");
    EXPECT_EQ(head.capacity(), 10u);
    EXPECT_EQ(buf.view(), "abc");
    EXPECT_EQ(buf.capacity(), 90u);
    EXPECT_EQ(buf.data(), head.data() + 10);
    // Only 3 bytes remain, so a split at 4 throws.
    EXPECT_THROW(buf.split_to(4), std::out_of_range);

    // split() takes all 3 bytes together with their 3 bytes of capacity, which leaves 90 - 3 = 87
    // behind.
    BytesMut all = buf.split();
    EXPECT_EQ(all.view(), "abc");
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.capacity(), 87u);
}

// Freezing an rvalue BytesMut hands its storage to the Bytes at the same address, without a copy.
TEST(BytesMut, FreezeHandsOverWithoutCopy) {
    BlockDelta blocks;
    BytesMut buf = BytesMut::with_capacity(8);
    buf.extend(std::string_view("abc"));
    const uint8_t* where = buf.data();
    Bytes frozen = std::move(buf).freeze();
    EXPECT_EQ(frozen.data(), where);
    EXPECT_EQ(frozen.view(), "abc");
    EXPECT_EQ(blocks(), 1);
    EXPECT_TRUE(std::move(BytesMut::with_capacity(8)).freeze().empty());
    // The count is back to 1 once the temporary empty writer and its result are gone.
    EXPECT_EQ(blocks(), 1);
}

// The property the data path relies on: bytes handed out never change afterwards.
TEST(BytesMut, HandedOutBytesNeverChange) {
    // split_to(7) freezes "frozen|" and leaves buf with "rest" and 16 - 7 = 9 bytes of capacity.
    // clear keeps those 9, so nine X's land right after the frozen bytes. Adding 100 more bytes
    // while the block is shared has to move buf to new storage, so the later advance, reserve and
    // writes never reach the frozen bytes.
    BlockDelta blocks;
    BytesMut buf = BytesMut::with_capacity(16);
    buf.extend(std::string_view("frozen|rest"));
    Bytes frozen = buf.split_to(7).freeze();
    const uint8_t* frozen_at = frozen.data();
    Bytes copy = frozen;

    buf.clear();
    buf.extend(std::string_view("XXXXXXXXX"));  // fills the owned region exactly
    EXPECT_EQ(buf.data(), frozen_at + 7);
    buf.extend(std::string(100, 'Y'));  // grows past capacity while the block is shared
    buf.advance(5);
    buf.reserve(1000);
    for (size_t i = 0; i < buf.size(); ++i) {
        buf[i] = 'Z';
    }
    EXPECT_EQ(frozen.view(), "frozen|");
    EXPECT_EQ(frozen.data(), frozen_at);
    EXPECT_EQ(copy.data(), frozen_at);
    // The first block is kept alive by frozen and copy, and the second is the one buf grew into.
    EXPECT_EQ(blocks(), 2);
}

// While head holds the front 8 bytes, reserve(60) cannot reclaim them and moves buf elsewhere.
// Once head is gone, only buf's new block is left, which is why the count is 1.
TEST(BytesMut, SoleOwnerReusesWholeStorageInPlace) {
    BlockDelta blocks;
    BytesMut buf = BytesMut::with_capacity(64);
    const uint8_t* start = buf.data();
    buf.extend(std::string_view("0123456789"));
    {
        Bytes head = buf.split_to(8).freeze();
        buf.reserve(60);  // shared: must not reach back over the head
        EXPECT_NE(buf.data(), start + 8);
        EXPECT_EQ(head.view(), "01234567");
    }
    EXPECT_EQ(blocks(), 1);

    // With the split-off part dropped at once, again is the sole owner. reserve(60) then slides
    // "89" back to the block's start and regains the full 64 bytes.
    BytesMut again = BytesMut::with_capacity(64);
    const uint8_t* again_start = again.data();
    again.extend(std::string_view("0123456789"));
    again.split_to(8);  // dropped at once: `again` owns the block alone
    again.reserve(60);
    EXPECT_EQ(again.data(), again_start);
    EXPECT_EQ(again.capacity(), 64u);
    EXPECT_EQ(again.view(), "89");
}

// split() takes all 32 bytes and leaves capacity 0. The next write allocates a fresh 32-byte
// block, the size the buffer was created with, while all keeps the old block: two blocks in total.
TEST(BytesMut, EmptiedBufferGrowsBackToItsOriginalSize) {
    BlockDelta blocks;
    BytesMut buf = BytesMut::with_capacity(32);
    buf.resize(32, 'a');
    Bytes all = buf.split().freeze();
    EXPECT_EQ(buf.capacity(), 0u);
    buf.put_u8(1);
    EXPECT_EQ(buf.capacity(), 32u);
    EXPECT_EQ(all.view(), std::string(32, 'a'));
    EXPECT_EQ(blocks(), 2);
}

// A moved-from BytesMut reports size and capacity 0, and moving back restores the view. The frozen
// slice and a together hold one block, and that block is freed when both leave scope.
TEST(BytesMut, MovedFromIsEmptyAndStorageFreedAtEnd) {
    BlockDelta blocks;
    {
        BytesMut a = BytesMut::with_capacity(10);
        a.extend(std::string_view("abc"));
        BytesMut b = std::move(a);
        EXPECT_EQ(a.size(), 0u);
        EXPECT_EQ(a.capacity(), 0u);
        EXPECT_EQ(b.view(), "abc");
        a = std::move(b);
        EXPECT_EQ(a.view(), "abc");
        Bytes frozen = a.split_to(1).freeze();
        EXPECT_EQ(blocks(), 1);
    }
    EXPECT_EQ(blocks(), 0);
}

}  // namespace
}  // namespace platform::bytes
