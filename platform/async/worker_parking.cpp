#include "platform/async/worker_parking.hpp"

#include <algorithm>

namespace platform::async::detail {

thread_local WorkerParking::Membership WorkerParking::t_member_;

namespace {
constexpr int64_t to_ns(std::chrono::nanoseconds d) {
    return d.count();
}
}  // namespace

WorkerParking::WorkerParking(size_t workers, size_t min_active)
    : min_active_(std::max<size_t>(1, std::min(workers, min_active))),
      state_(kActiveOne * workers) {}

int64_t WorkerParking::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

WorkerParking::Slot* WorkerParking::my_slot() const {
    return t_member_.pool == this ? t_member_.slot : nullptr;
}

void WorkerParking::restart_window(Slot& slot, int64_t now) {
    slot.window_start_ns = now;
    slot.window_busy_ns = slot.busy_ns.load(std::memory_order_relaxed);
}

void WorkerParking::enter() {
    std::lock_guard lock(mu_);
    Slot& slot = slots_.emplace_back();
    restart_window(slot, now_ns());
    t_member_ = {this, &slot};
}

bool WorkerParking::should_park(bool idle) {
    if (idle) {
        return true;
    }
    Slot* slot = my_slot();
    if (slot == nullptr) {
        return false;
    }
    const int64_t now = now_ns();
    const int64_t elapsed = now - slot->window_start_ns;
    if (elapsed < to_ns(kUseWindow)) {
        return false;
    }
    const double use =
        static_cast<double>(slot->busy_ns.load(std::memory_order_relaxed) - slot->window_busy_ns) /
        static_cast<double>(elapsed);
    restart_window(*slot, now);
    return use < kLowUse;
}

WorkerParking::Idle WorkerParking::park_if_spare() {
    std::unique_lock lock(mu_);
    if (stopped_) {
        return Idle::Resumed;
    }
    uint64_t s = state_.load();
    for (;;) {
        size_t active = active_of(s);
        if (active <= min_active_) {
            return Idle::StayActive;
        }
        // This worker is free; another must stay free after it leaves.
        if (active - busy_of(s) < 2) {
            return Idle::Retry;
        }
        if (state_.compare_exchange_weak(s, s - kActiveOne)) {
            break;
        }
    }
    Parked me;
    parked_.push_back(&me);
    wait_parked(lock, me);
    // A fresh window: the time parked was not this worker's to use.
    if (Slot* slot = my_slot()) {
        restart_window(*slot, now_ns());
    }
    return Idle::Resumed;
}

void WorkerParking::wait_parked(std::unique_lock<std::mutex>& lock, Parked& me) {
    while (!me.resumed) {
        const bool watching = parked_.back() == &me && !dozing_.load();
        if (!watching) {
            me.cv.wait(lock);
            continue;
        }
        if (me.cv.wait_for(lock, kWatchTick, [&] { return me.resumed; })) {
            break;
        }
        // Still the watcher? A worker that parked meanwhile took over.
        if (parked_.back() == &me && !dozing_.load()) {
            watch(lock);
        }
    }
}

void WorkerParking::watch(std::unique_lock<std::mutex>& lock) {
    const int64_t now = now_ns();
    const int64_t elapsed = now - last_tick_ns_;
    // A first look, or one long after the last (this watcher was late, or only just took over):
    // nothing to compare with yet.
    const bool fresh = last_tick_ns_ == 0 || elapsed > 4 * to_ns(kWatchTick);
    double used = 0;
    bool activity = false;
    for (Slot& slot : slots_) {
        // The running handler's part counts up to now, and the whole handler once it ends, so
        // its part must come out of the later count: the worker's handler time all told, taken
        // as a difference, counts each stretch once. A long handler's time counted again when
        // it ended made the watcher bring a worker back just as the load had gone. A handler's
        // end clears its start before it adds its time, and this reads them the other way
        // round: a handler that ends meanwhile can count a tick late, never twice.
        const int64_t busy = slot.busy_ns.load();
        const int64_t started = slot.started_ns.load();
        const int64_t total = busy + (started != 0 ? std::max<int64_t>(0, now - started) : 0);
        const int64_t spent = std::max<int64_t>(0, total - slot.busy_seen_ns);
        slot.busy_seen_ns = std::max(slot.busy_seen_ns, total);
        activity = activity || spent > 0 || started != 0;
        if (!fresh && elapsed > 0) {
            used += std::min(1.0, static_cast<double>(spent) / static_cast<double>(elapsed));
        }
    }
    last_tick_ns_ = now;
    if (fresh) {
        idle_ticks_ = 0;
        return;
    }
    const auto active = static_cast<double>(active_of(state_.load()));
    if (active - used < kMinSpare) {
        idle_ticks_ = 0;
        resume_last(lock);
        return;
    }
    if (activity) {
        idle_ticks_ = 0;
        return;
    }
    if (++idle_ticks_ < kDozeAfterTicks) {
        return;
    }
    dozing_.store(true);
    // A handler that started before the flag was up did not wake the watcher: look once more.
    for (const Slot& slot : slots_) {
        if (slot.started_ns.load() != 0 || slot.busy_ns.load() != slot.busy_seen_ns) {
            dozing_.store(false);
            idle_ticks_ = 0;
            return;
        }
    }
}

void WorkerParking::resume_last(std::unique_lock<std::mutex>&) {
    if (parked_.empty()) {
        return;
    }
    // The last to park has idled least: its CPU is the likeliest to be awake still.
    Parked* next = parked_.back();
    parked_.pop_back();
    state_.fetch_add(kActiveOne);
    next->resumed = true;
    next->cv.notify_one();
    // The next in line watches from now on.
    if (!parked_.empty()) {
        parked_.back()->cv.notify_one();
    }
}

void WorkerParking::wake_watcher() {
    std::lock_guard lock(mu_);
    if (!dozing_.load()) {
        return;
    }
    dozing_.store(false);
    idle_ticks_ = 0;
    last_tick_ns_ = 0;
    if (!parked_.empty()) {
        parked_.back()->cv.notify_one();
    }
}

void WorkerParking::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dozing_.store(false);
    for (Parked* p : parked_) {
        state_.fetch_add(kActiveOne);
        p->resumed = true;
        p->cv.notify_one();
    }
    parked_.clear();
}

void WorkerParking::handler_started() noexcept {
    state_.fetch_add(1);
    if (Slot* slot = my_slot()) {
        slot->started_ns.store(now_ns());
    }
    if (dozing_.load()) {
        wake_watcher();
    }
}

void WorkerParking::handler_ended() noexcept {
    if (Slot* slot = my_slot()) {
        // The start is cleared before the time is added (the release orders the two), so the
        // watcher, which reads them the other way round, never sees the handler both running
        // and ended.
        const int64_t started = slot->started_ns.load(std::memory_order_relaxed);
        slot->started_ns.store(0, std::memory_order_relaxed);
        if (started != 0) {
            slot->busy_ns.store(
                slot->busy_ns.load(std::memory_order_relaxed) + (now_ns() - started),
                std::memory_order_release);
        }
    }
    state_.fetch_sub(1);
}

size_t WorkerParking::parked() const {
    std::lock_guard lock(mu_);
    return parked_.size();
}

}  // namespace platform::async::detail
