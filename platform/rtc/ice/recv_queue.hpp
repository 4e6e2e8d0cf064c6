#pragma once
// Hands received packets from libnice's thread to the connection's context: one copy into a
// recycled buffer per packet and one post per batch, however many packets the batch holds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::rtc::ice {

using Packet = std::vector<uint8_t>;

class RecvQueue {
  public:
    // Beyond `max_pending` packets waiting, new ones are dropped as a full socket buffer would.
    explicit RecvQueue(size_t max_pending = 8192, size_t max_spare = 1024);

    // Any thread. True when the queue was idle: the caller must schedule one `take`.
    bool push(const uint8_t* data, size_t len);
    // Moves every waiting packet into the empty `batch`; the queue is idle again.
    void take(std::vector<Packet>& batch);
    // Keeps the batch's buffers for later packets and empties the batch.
    void recycle(std::vector<Packet>& batch);

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    const size_t max_pending_;
    const size_t max_spare_;
    std::mutex mu_;
    std::vector<Packet> pending_;
    std::vector<Packet> spare_;
    bool scheduled_ = false;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace platform::rtc::ice
