/*
 * A mutex-guarded handoff from libnice's thread to the executor. push copies each packet into a
 * spare buffer when one exists. take swaps the whole pending vector out, and recycle keeps the
 * buffers as spares, so steady traffic reuses allocations.
 */
#include "platform/rtc/ice/recv_queue.hpp"

namespace platform::rtc::ice {

RecvQueue::RecvQueue(size_t max_pending, size_t max_spare)
    : max_pending_(max_pending), max_spare_(max_spare) {}

bool RecvQueue::push(const uint8_t* data, size_t len) {
    std::lock_guard lock(mu_);
    if (pending_.size() >= max_pending_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (spare_.empty()) {
        pending_.emplace_back(data, data + len);
    } else {
        pending_.push_back(std::move(spare_.back()));
        spare_.pop_back();
        pending_.back().assign(data, data + len);
    }
    // Only the first push after a take returns true, so one take is scheduled per batch.
    bool was_idle = !scheduled_;
    scheduled_ = true;
    return was_idle;
}

void RecvQueue::take(std::vector<Packet>& batch) {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    scheduled_ = false;
}

void RecvQueue::recycle(std::vector<Packet>& batch) {
    std::lock_guard lock(mu_);
    for (auto& p : batch) {
        if (spare_.size() >= max_spare_) {
            break;
        }
        spare_.push_back(std::move(p));
    }
    batch.clear();
}

}  // namespace platform::rtc::ice
