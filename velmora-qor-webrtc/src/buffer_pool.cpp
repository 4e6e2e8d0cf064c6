#include "velmora-qor-webrtc/src/buffer_pool.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora_qor_webrtc {

using platform::bytes::Bytes;
using platform::bytes::BytesMut;

namespace {

constexpr size_t kPrewarmCount = 8;

// Only its own thread touches it, so it needs no lock; its buffers are freed when the thread ends.
std::deque<BytesMut>& local_queue() {
    thread_local std::deque<BytesMut> queue;
    return queue;
}

}  // namespace

// The shared queue is a ring allocated once with room for max_pooled buffers, so pushing under
// the lock never allocates.
struct BufferPool::Shared {
    explicit Shared(const BufferPoolConfig& c) : config(c), slots(c.max_pooled) {}

    bool push(BytesMut& buffer) {
        if (count == slots.size()) {
            return false;
        }
        slots[(head + count) % slots.size()] = std::move(buffer);
        ++count;
        return true;
    }

    std::optional<BytesMut> pop() {
        if (count == 0) {
            return std::nullopt;
        }
        BytesMut buffer = std::move(slots[head]);
        head = (head + 1) % slots.size();
        --count;
        return buffer;
    }

    const BufferPoolConfig config;
    std::mutex mutex;
    std::vector<BytesMut> slots;
    size_t head = 0;
    size_t count = 0;
};

BufferPool::BufferPool(std::shared_ptr<Shared> shared, const BufferPoolConfig& config)
    : shared_(std::move(shared)), config_(config) {}

BufferPool BufferPool::create(const BufferPoolConfig& config) {
    BufferPool pool(std::make_shared<Shared>(config), config);
    pool.prewarm(kPrewarmCount);
    return pool;
}

BytesMut BufferPool::acquire() const {
    auto& local = local_queue();
    if (!local.empty()) {
        BytesMut buffer = std::move(local.front());
        local.pop_front();
        return buffer;
    }
    {
        std::lock_guard lock(shared_->mutex);
        if (auto buffer = shared_->pop()) {
            return std::move(*buffer);
        }
    }
    return BytesMut::with_capacity(config_.buffer_size);
}

void BufferPool::return_buffer(BytesMut buffer) const {
    buffer.clear();
    // A buffer grown by one large message is not kept, so it does not pin large storage.
    if (config_.discard_oversized && buffer.capacity() > 2 * config_.buffer_size) {
        return;
    }
    if (push_thread_local(buffer)) {
        return;
    }
    std::lock_guard lock(shared_->mutex);
    shared_->push(buffer);
    // A buffer that found no room is freed by its destructor, after the lock is released.
}

Bytes BufferPool::copy_to_bytes(std::span<const uint8_t> data) const {
    if (data.empty()) {
        return {};
    }
    BytesMut buffer = acquire();
    buffer.clear();
    buffer.extend(data);
    Bytes bytes = buffer.split_to(data.size()).freeze();
    // The free rest of the same storage serves the next users.
    return_buffer(std::move(buffer));
    return bytes;
}

Bytes BufferPool::copy_to_bytes(std::string_view data) const {
    return copy_to_bytes(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void BufferPool::prewarm(size_t count) const {
    auto& local = local_queue();
    for (size_t i = 0; i < count && local.size() < config_.max_pooled; ++i) {
        local.push_back(BytesMut::with_capacity(config_.buffer_size));
    }
}

bool BufferPool::push_thread_local(BytesMut& buffer) const {
    auto& local = local_queue();
    if (local.size() >= config_.max_pooled) {
        return false;
    }
    local.push_back(std::move(buffer));
    return true;
}

size_t BufferPool::local_queue_len() {
    return local_queue().size();
}

size_t BufferPool::shared_queue_len() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->count;
}

}  // namespace velmora_qor_webrtc
