/*
 * Checks RecvQueue, the handoff from a producer that pushes received datagrams to a consumer that
 * takes them in batches. A push returns true only when it is the first since the last take, so the
 * producer asks for one drain per batch. recycle hands the taken buffers back for reuse. A full
 * queue drops and counts. The last test runs producer and consumer on two threads to show that
 * order is kept and nothing is lost.
 */
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rtc/ice/recv_queue.hpp"

using namespace platform::rtc::ice;

namespace {

// Builds the expected Packet from a literal byte list for comparison.
Packet bytes(std::initializer_list<uint8_t> b) {
    return Packet(b);
}

// The second push lands in a batch that already has a drain pending, so it returns false.
TEST(RecvQueue, OneScheduleAskedPerBatchAndOrderKept) {
    RecvQueue q;
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {4};
    EXPECT_TRUE(q.push(a, sizeof a));
    EXPECT_FALSE(q.push(b, sizeof b));
    std::vector<Packet> batch;
    q.take(batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0], bytes({1, 2, 3}));
    EXPECT_EQ(batch[1], bytes({4}));
    EXPECT_TRUE(q.push(b, sizeof b)) << "a push after the take must ask for a new drain";
}

// The 6-byte buffer is recycled and then reused for a 1-byte packet; the take must show only that
// 1 byte.
TEST(RecvQueue, RecycledBuffersCarryNoOldBytes) {
    RecvQueue q;
    const uint8_t big[] = {9, 9, 9, 9, 9, 9};
    const uint8_t small[] = {7};
    q.push(big, sizeof big);
    std::vector<Packet> batch;
    q.take(batch);
    q.recycle(batch);
    EXPECT_TRUE(batch.empty());
    q.push(small, sizeof small);
    q.take(batch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], bytes({7}));
}

// Capacity 2: the third push is refused, counted in dropped(), and leaves the first two intact.
TEST(RecvQueue, FullQueueDropsAndCounts) {
    RecvQueue q(2);
    const uint8_t p[] = {1};
    q.push(p, 1);
    q.push(p, 1);
    EXPECT_FALSE(q.push(p, 1));
    EXPECT_EQ(q.dropped(), 1u);
    std::vector<Packet> batch;
    q.take(batch);
    EXPECT_EQ(batch.size(), 2u);
}

// A producer thread against a consumer that drains whenever asked: nothing lost or reordered.
TEST(RecvQueue, ProducerAndConsumerThreadsLoseNothing) {
    // The capacity equals the number of pushes, so even a consumer that lags fully never overflows
    // the queue, and dropped() must stay 0.
    constexpr uint32_t kCount = 20000;
    RecvQueue q(kCount);
    std::atomic<int> asks{0};
    std::thread producer([&] {
        for (uint32_t i = 0; i < kCount; ++i) {
            // Each packet is the 4 bytes of its sequence number, which the consumer reads back and
            // checks against `next`.
            if (q.push(reinterpret_cast<const uint8_t*>(&i), sizeof i)) {
                asks.fetch_add(1);
            }
        }
    });
    uint32_t next = 0;
    std::vector<Packet> batch;
    while (next < kCount) {
        q.take(batch);
        for (const auto& p : batch) {
            uint32_t v;
            ASSERT_EQ(p.size(), sizeof v);
            std::memcpy(&v, p.data(), sizeof v);
            ASSERT_EQ(v, next++);
        }
        q.recycle(batch);
    }
    producer.join();
    EXPECT_EQ(q.dropped(), 0u);
    // The first push into an empty queue always asks, so at least one ask is recorded.
    EXPECT_GE(asks.load(), 1);
}

}  // namespace
