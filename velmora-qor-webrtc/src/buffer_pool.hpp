#pragma once
// Growable buffers kept for reuse, so that the data path does not allocate a buffer per message.
// Each pool has a shared overflow queue of its own; every thread also has one local queue that all
// pools used on it share, so the common acquire and return take no lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace velmora_qor_webrtc {

struct BufferPoolConfig {
    size_t buffer_size = 32768;  // capacity of every newly allocated buffer
    size_t max_pooled =
        64;  // the most buffers a thread's local queue or a pool's shared queue holds
    bool discard_oversized = true;  // free returned buffers above twice buffer_size
};

// The one configuration every pool in the system is built with.
inline constexpr BufferPoolConfig kBufferPoolConfig{};

// A cheap copyable handle; copies share the pool's shared queue.
class BufferPool {
  public:
    // Builds the shared state and pre-warms the calling thread's local queue with 8 buffers.
    static BufferPool create(const BufferPoolConfig& config = kBufferPoolConfig);

    // An empty buffer from the local queue, else the shared queue, else newly allocated.
    platform::bytes::BytesMut acquire() const;
    // Clears the buffer and keeps it for reuse, or frees it when it is oversized or no queue has
    // room.
    void return_buffer(platform::bytes::BytesMut buffer) const;
    // The bytes of data, copied once into pooled storage.
    platform::bytes::Bytes copy_to_bytes(std::span<const uint8_t> data) const;
    platform::bytes::Bytes copy_to_bytes(std::string_view data) const;
    // Allocates up to count buffers into the calling thread's local queue, never beyond max_pooled.
    void prewarm(size_t count) const;
    // Moves the buffer to the back of the calling thread's local queue when it has room; on false
    // the buffer stays with the caller.
    bool push_thread_local(platform::bytes::BytesMut& buffer) const;

    const BufferPoolConfig& config() const { return config_; }
    static size_t local_queue_len();
    size_t shared_queue_len() const;

  private:
    struct Shared;
    BufferPool(std::shared_ptr<Shared> shared, const BufferPoolConfig& config);

    std::shared_ptr<Shared> shared_;
    BufferPoolConfig config_;
};

}  // namespace velmora_qor_webrtc
