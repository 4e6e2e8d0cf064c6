#include "platform/async/worker_parking.hpp"

#include <algorithm>

namespace platform::async::detail {

WorkerParking::WorkerParking(size_t workers, size_t min_active)
    : min_active_(std::max<size_t>(1, std::min(workers, min_active))),
      state_(kActiveOne * workers) {}

WorkerParking::Idle WorkerParking::park_if_spare() {
    std::unique_lock lock(mu_);
    if (stopped_) {
        return Idle::Resumed;
    }
    // Counted before it leaves: a handler that then finds every active worker busy must see a
    // worker to bring back (it waits for this lock, which is held until this one is listed).
    parked_count_.fetch_add(1);
    uint64_t s = state_.load();
    for (;;) {
        size_t active = active_of(s);
        if (active <= min_active_) {
            parked_count_.fetch_sub(1);
            return Idle::StayActive;
        }
        // This worker is free; another must stay free after it leaves.
        if (active - busy_of(s) < 2) {
            parked_count_.fetch_sub(1);
            return Idle::Retry;
        }
        if (state_.compare_exchange_weak(s, s - kActiveOne)) {
            break;
        }
    }
    Parked me;
    parked_.push_back(&me);
    me.cv.wait(lock, [&] { return me.resumed; });
    return Idle::Resumed;
}

void WorkerParking::resume_one() {
    std::lock_guard lock(mu_);
    if (parked_.empty()) {
        return;
    }
    // The last to park has idled least: its CPU is the likeliest to be awake still.
    Parked* next = parked_.back();
    parked_.pop_back();
    parked_count_.fetch_sub(1);
    state_.fetch_add(kActiveOne);
    next->resumed = true;
    next->cv.notify_one();
}

void WorkerParking::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (Parked* p : parked_) {
        state_.fetch_add(kActiveOne);
        p->resumed = true;
        p->cv.notify_one();
    }
    parked_.clear();
    parked_count_.store(0);
}

void WorkerParking::handler_started() noexcept {
    uint64_t s = state_.fetch_add(1) + 1;
    if (busy_of(s) >= active_of(s) && parked_count_.load() > 0) {
        resume_one();
    }
}

void WorkerParking::handler_ended() noexcept {
    state_.fetch_sub(1);
}

size_t WorkerParking::parked() const {
    std::lock_guard lock(mu_);
    return parked_.size();
}

}  // namespace platform::async::detail
