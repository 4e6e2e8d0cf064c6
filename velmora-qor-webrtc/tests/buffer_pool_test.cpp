/*
 * Tests BufferPool, which hands out BytesMut buffers from the calling thread's local queue first,
 * then from a shared queue belonging to the pool, and allocates when both are empty. Returned
 * buffers are cleared and go to the local queue until it holds 64, then to the shared queue until
 * it holds 64. Past that, or when their capacity exceeds 65536, they are freed. create() tops the
 * thread's local queue up to 8 buffers of 32768 bytes. live_storage_blocks() counts allocated
 * storage, so the tests check allocation and freeing directly, each on a new thread so its local
 * queue starts empty.
 */
#include "velmora-qor-webrtc/src/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velmora_qor_webrtc {
namespace {

using platform::bytes::Bytes;
using platform::bytes::BytesMut;
using platform::bytes::live_storage_blocks;

// Every thread has its own local queue: each case runs on a fresh thread so it starts empty.
void on_fresh_thread(const std::function<void()>& body) {
    // join() blocks until the body has run, so the thread and its local queue are gone before the
    // caller goes on.
    std::thread(body).join();
}

long blocks_now() {
    return static_cast<long>(live_storage_blocks());
}

// Buffers told apart by their capacity.
BytesMut marked(size_t capacity) {
    return BytesMut::with_capacity(capacity);
}

TEST(BufferPool, ConstantConfiguration) {
    EXPECT_EQ(kBufferPoolConfig.buffer_size, 32768u);
    EXPECT_EQ(kBufferPoolConfig.max_pooled, 64u);
    EXPECT_TRUE(kBufferPoolConfig.discard_oversized);
}

TEST(BufferPool, CreatePrewarmsUpToTheLocalLimit) {
    on_fresh_thread([] {
        EXPECT_EQ(BufferPool::local_queue_len(), 0u);
        BufferPool pool = BufferPool::create();
        EXPECT_EQ(BufferPool::local_queue_len(), 8u);
        EXPECT_EQ(pool.shared_queue_len(), 0u);
        EXPECT_EQ(pool.acquire().capacity(), 32768u);

        pool.prewarm(53);  // 7 + 53 = 60
        EXPECT_EQ(BufferPool::local_queue_len(), 60u);
        // A further create adds only up to the cap of 64. Once the queue is full, create allocates
        // no storage at all.
        BufferPool::create();
        EXPECT_EQ(BufferPool::local_queue_len(), 64u);
        long before = blocks_now();
        BufferPool::create();
        EXPECT_EQ(BufferPool::local_queue_len(), 64u);
        EXPECT_EQ(blocks_now(), before);
    });
}

TEST(BufferPool, OversizedBuffersAreFreed) {
    struct Case {
        size_t capacity;
        bool kept;
    };
    // Capacities up to 65536 are kept and one byte more is freed. A zero-capacity buffer is kept
    // but owns no storage block, hence the expected block change of 0.
    const Case cases[] = {{0, true}, {1000, true}, {65536, true}, {65537, false}, {1 << 20, false}};
    for (const auto& c : cases) {
        on_fresh_thread([&] {
            BufferPool pool = BufferPool::create();
            long before = blocks_now();
            BytesMut buffer = BytesMut::with_capacity(c.capacity);
            buffer.resize(c.capacity / 2, 'x');
            pool.return_buffer(std::move(buffer));
            EXPECT_EQ(BufferPool::local_queue_len(), c.kept ? 9u : 8u) << c.capacity;
            EXPECT_EQ(blocks_now() - before, c.kept && c.capacity > 0 ? 1 : 0) << c.capacity;
        });
    }
}

TEST(BufferPool, ReturnedBufferComesBackEmptyWithItsCapacity) {
    on_fresh_thread([] {
        BufferPool pool = BufferPool::create();
        // Emptying the local queue first makes the next acquire return the buffer just given back
        // rather than a prewarmed one.
        for (int i = 0; i < 8; ++i) {
            pool.acquire();
        }
        BytesMut buffer = marked(40000);
        buffer.extend(std::string_view("payload"));
        pool.return_buffer(std::move(buffer));
        BytesMut again = pool.acquire();
        EXPECT_EQ(again.size(), 0u);
        EXPECT_EQ(again.capacity(), 40000u);
    });
}

TEST(BufferPool, OverflowGoesToSharedQueueThenIsFreed) {
    on_fresh_thread([] {
        BufferPool pool = BufferPool::create();
        // The 8 buffers from create plus 56 fill the local queue to its cap of 64, so the returns
        // below overflow to the shared queue.
        pool.prewarm(56);
        ASSERT_EQ(BufferPool::local_queue_len(), 64u);
        for (int i = 0; i < 64; ++i) {
            pool.return_buffer(marked(100));
        }
        EXPECT_EQ(BufferPool::local_queue_len(), 64u);
        EXPECT_EQ(pool.shared_queue_len(), 64u);

        // The 65th return finds both queues full. The buffer marked allocated is freed again, so
        // the block count ends where it started.
        long before = blocks_now();
        pool.return_buffer(marked(100));
        EXPECT_EQ(pool.shared_queue_len(), 64u);
        EXPECT_EQ(blocks_now(), before);

        BytesMut refused = marked(100);
        // push_thread_local refuses when the local queue is full and leaves the buffer with the
        // caller, capacity intact.
        EXPECT_FALSE(pool.push_thread_local(refused));
        EXPECT_EQ(refused.capacity(), 100u);
    });
}

TEST(BufferPool, QueuesAreFirstInFirstOut) {
    on_fresh_thread([] {
        BufferPool pool = BufferPool::create();
        for (int i = 0; i < 8; ++i) {
            pool.acquire();
        }
        // With the local queue emptied, buffers come back in the order they were returned.
        for (size_t capacity : {100, 200, 300}) {
            pool.return_buffer(marked(capacity));
        }
        for (size_t capacity : {100, 200, 300}) {
            EXPECT_EQ(pool.acquire().capacity(), capacity);
        }
    });
}

TEST(BufferPool, PoolBuiltOnOneThreadUsedOnAnother) {
    on_fresh_thread([] {
        BufferPool pool = BufferPool::create();
        // Fill the pool's shared queue from a thread whose local queue is full.
        on_fresh_thread([pool] {
            pool.prewarm(64);
            pool.return_buffer(marked(1000));
            pool.return_buffer(marked(2000));
        });
        BufferPool handle = pool;
        EXPECT_EQ(handle.shared_queue_len(), 2u);

        on_fresh_thread([pool] {
            BufferPool::create();  // another pool fills this thread's local queue
            std::vector<BytesMut> held;
            // The local queue belongs to the thread, not the pool. The 8 buffers another pool put
            // here are served to this pool first, then the shared queue in return order, and only
            // then a new allocation.
            for (int i = 0; i < 8; ++i) {
                held.push_back(pool.acquire());
                EXPECT_EQ(held.back().capacity(), 32768u);
            }
            EXPECT_EQ(BufferPool::local_queue_len(), 0u);
            EXPECT_EQ(pool.acquire().capacity(), 1000u);
            EXPECT_EQ(pool.acquire().capacity(), 2000u);
            long before = blocks_now();
            held.push_back(pool.acquire());
            EXPECT_EQ(held.back().capacity(), 32768u);
            EXPECT_EQ(blocks_now() - before, 1);
        });
        // The outer thread's local queue is untouched, while the shared queue was drained from the
        // other thread.
        EXPECT_EQ(BufferPool::local_queue_len(), 8u);
        EXPECT_EQ(pool.shared_queue_len(), 0u);
    });
}

TEST(BufferPool, CopyToBytesOfNothingLeavesQueuesAlone) {
    on_fresh_thread([] {
        BufferPool pool = BufferPool::create();
        long before = blocks_now();
        // An empty copy takes no buffer from either queue and allocates nothing.
        Bytes bytes = pool.copy_to_bytes(std::string_view());
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(BufferPool::local_queue_len(), 8u);
        EXPECT_EQ(pool.shared_queue_len(), 0u);
        EXPECT_EQ(blocks_now(), before);
    });
}

TEST(BufferPool, CopyToBytesSharesPooledStorageWithTheRemainder) {
    on_fresh_thread([] {
        BufferPool pool = BufferPool::create();
        const std::string data(1000, 'd');
        long before = blocks_now();
        // The copy takes a pooled buffer, writes the 1000 bytes into it and freezes them, so no
        // block is allocated. The unused tail goes back to the queue, leaving the count at 8.
        Bytes bytes = pool.copy_to_bytes(data);
        EXPECT_EQ(bytes.view(), data);
        EXPECT_EQ(blocks_now(), before);
        EXPECT_EQ(BufferPool::local_queue_len(), 8u);

        for (int i = 0; i < 7; ++i) {
            pool.acquire();
        }
        BytesMut remainder = pool.acquire();  // went to the back of the queue
        EXPECT_EQ(remainder.size(), 0u);
        // 32768 − 1000 = 31768 bytes remain, starting right after the frozen copy in the same
        // storage.
        EXPECT_EQ(remainder.capacity(), 31768u);
        EXPECT_EQ(remainder.data(), bytes.data() + 1000);

        // Later users write into the rest of the storage; the copy stays as it was.
        remainder.resize(31768, 'r');
        EXPECT_EQ(bytes.view(), data);
        // The storage block lives until both the copy and the remainder are gone. Dropping the
        // remainder frees nothing; dropping the copy then frees the block.
        long with_both = blocks_now();
        remainder = BytesMut();
        EXPECT_EQ(blocks_now(), with_both);
        bytes = Bytes();
        EXPECT_EQ(blocks_now(), with_both - 1);
    });
}

TEST(BufferPool, CopyToBytesLargerThanABufferGrowsIt) {
    on_fresh_thread([] {
        BufferPool pool = BufferPool::create();
        std::string data(100000, '\0');
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 7);
        }
        long before = blocks_now();
        {
            // 100000 bytes exceed a 32768-byte buffer, so the buffer grows. Once the copy is
            // dropped no extra block remains, and every buffer left queued is empty and within the
            // 65536 kept.
            Bytes bytes = pool.copy_to_bytes(data);
            EXPECT_EQ(bytes.view(), data);
        }
        EXPECT_LE(blocks_now(), before);
        EXPECT_LE(BufferPool::local_queue_len(), 8u);
        for (size_t n = BufferPool::local_queue_len(); n > 0; --n) {
            BytesMut buffer = pool.acquire();
            EXPECT_EQ(buffer.size(), 0u);
            EXPECT_LE(buffer.capacity(), 65536u);
        }
    });
}

TEST(BufferPool, LocalQueueFreedWhenItsThreadEnds) {
    // Prewarmed, returned and copied-into buffers all sit in the thread's local queue or in kept.
    // The block count back at its start shows all of them are freed when the thread ends.
    long before = blocks_now();
    on_fresh_thread([] {
        BufferPool pool = BufferPool::create();
        pool.prewarm(56);
        pool.return_buffer(pool.acquire());
        Bytes kept = pool.copy_to_bytes(std::string_view("abc"));
    });
    EXPECT_EQ(blocks_now(), before);
}

}  // namespace
}  // namespace velmora_qor_webrtc
