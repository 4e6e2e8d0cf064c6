// What the peer sends before the Channel is ready for it, kept in arrival order and handed over
// exactly once.
#include "velmora-qor-webrtc/src/webrtc_data_channel/early_buffer.hpp"

#include <deque>
#include <mutex>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/internal.hpp"

namespace velmora_qor_webrtc {

using platform::bytes::Bytes;

struct EarlyBuffer::State {
    explicit State(std::string l) : label(std::move(l)) {}
    const std::string label;
    std::mutex mu;
    std::deque<Bytes> messages;  // guarded by mu
    Sink late_sink;              // guarded by mu
    std::atomic<uint64_t> count{0};
    std::atomic<bool> buffering{true};
    // Set once a drain or hand-over is complete: from then on the Channel's handler forwards
    // without taking the lock.
    std::atomic<bool> drained{false};
};

std::shared_ptr<EarlyBuffer::State> make_early_buffer_state(std::string label) {
    return std::make_shared<EarlyBuffer::State>(std::move(label));
}

namespace {

// Under the buffer's lock; returns the message's capture number.
uint64_t keep_locked(EarlyBuffer::State& st, const Bytes& message) {
    // A buffer of its own, so the stack's buffer is released at once.
    st.messages.push_back(Bytes::copy_from(message.span()));
    return st.count.fetch_add(1) + 1;
}

void log_captured(const EarlyBuffer::State& st, uint64_t n, size_t size) {
    VQ_DEBUG(kWebrtcDataChannelTarget,
             "[EARLY_BUFFER] Captured early message #{} ({} bytes) on channel '{}' before handler "
             "ready",
             n, size, st.label);
}

// Under the buffer's lock.
std::vector<Bytes> take_locked(EarlyBuffer::State& st) {
    st.buffering.store(false);
    std::vector<Bytes> out(std::make_move_iterator(st.messages.begin()),
                           std::make_move_iterator(st.messages.end()));
    st.messages.clear();
    if (!out.empty()) {
        VQ_INFO(kWebrtcDataChannelTarget,
                "[EARLY_BUFFER] Drained {} early messages from channel '{}' (total captured: {})",
                out.size(), st.label, st.count.load());
    }
    return out;
}

}  // namespace

void EarlyBuffer::capture(const Bytes& message) const {
    std::unique_lock lock(st_->mu);
    if (!st_->buffering.load()) {
        // A capture that was already on its way when the Channel's handler replaced this one:
        // forwarded under the lock, so it follows the handed-over batch and precedes whatever
        // the Channel's handler receives after it.
        if (st_->late_sink) {
            st_->late_sink(message);
        }
        return;
    }
    const uint64_t n = keep_locked(*st_, message);
    lock.unlock();
    log_captured(*st_, n, message.size());
}

bool EarlyBuffer::hold_until_handover(const Bytes& message) const {
    std::unique_lock lock(st_->mu);
    // With the lock taken, a hand-over has either not begun or is complete.
    if (!st_->buffering.load()) {
        return false;
    }
    const uint64_t n = keep_locked(*st_, message);
    lock.unlock();
    log_captured(*st_, n, message.size());
    return true;
}

bool EarlyBuffer::handed_over() const {
    return st_->drained.load(std::memory_order_acquire);
}

std::vector<Bytes> EarlyBuffer::drain() const {
    std::lock_guard lock(st_->mu);
    auto out = take_locked(*st_);
    st_->drained.store(true, std::memory_order_release);
    return out;
}

size_t EarlyBuffer::hand_over(const std::function<void(std::vector<Bytes>&)>& forward_batch,
                              Sink late_sink) const {
    std::lock_guard lock(st_->mu);
    auto batch = take_locked(*st_);
    const size_t n = batch.size();
    forward_batch(batch);
    st_->late_sink = std::move(late_sink);
    st_->drained.store(true, std::memory_order_release);
    return n;
}

uint64_t EarlyBuffer::count() const {
    return st_->count.load();
}

bool EarlyBuffer::buffering() const {
    return st_->buffering.load();
}

}  // namespace velmora_qor_webrtc
