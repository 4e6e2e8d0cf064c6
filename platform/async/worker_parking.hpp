#pragma once
// Keeps a runtime's work on as few threads as its load needs.
//
// Asio hands the reactor to a second waiting worker each time one leaves it to run a handler: a
// futex wake-up of another thread, on a CPU that has often idled long enough to take a tenth of a
// millisecond to come back, for every event. On a lightly loaded runtime that hand-off was most of
// a tunnel's round trip. Here a worker parks outside the io_context once it found nothing to do
// for a while, or did little over a longer while, down to `min_active` workers: with the others
// parked, Asio finds nobody to hand the reactor to and the one worker runs both.
//
// One parked worker, the one that parked last, watches the pool: every `kWatchTick` it measures
// how much of the time the active workers spent in handlers, and when they were nearly all busy
// (under load, or while a handler blocks on the Python lock or a slow call) it goes back into the
// io_context itself, so that the pool keeps a thread to take the next handler. A handler blocked
// for good therefore delays the others by a few ticks at most. While the runtime is idle the
// watcher dozes without a timeout, and the next handler to start wakes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/async/handler_hooks.hpp"

namespace platform::async::detail {

class WorkerParking final : public HandlerObserver {
  public:
    // A worker idle for this long tries to park.
    static constexpr std::chrono::milliseconds kParkAfterIdle{2};
    // How often the watcher measures the active workers' load.
    static constexpr std::chrono::milliseconds kWatchTick{2};
    // A worker that spent less than kLowUse of a kUseWindow in handlers tries to park: two
    // workers that share a light load keep each other from ever idling kParkAfterIdle.
    static constexpr std::chrono::milliseconds kUseWindow{10};
    static constexpr double kLowUse = 0.25;
    // A parked worker comes back when the active ones had less than this much of a worker's time
    // left over in a tick.
    static constexpr double kMinSpare = 0.2;
    // Idle ticks after which the watcher dozes.
    static constexpr unsigned kDozeAfterTicks = 10;

    WorkerParking(size_t workers, size_t min_active);

    // Makes the calling thread one of the pool's workers (once per thread, before it drives).
    void enter();

    // Whether the calling worker should try to park after a run: it found nothing to do for
    // kParkAfterIdle (`idle`), or its share of the load was low over the last kUseWindow.
    bool should_park(bool idle);

    // What a worker does when it should park.
    enum class Idle {
        Resumed,     // it parked and was let back in (or the pool stops)
        StayActive,  // it must stay: it is one of the `min_active` workers; it may wait untimed
        Retry,       // not now: no other worker is free to take the next handler
    };
    Idle park_if_spare();

    // Lets every parked worker go, for good: the pool stops.
    void stop();

    void handler_started() noexcept override;
    void handler_ended() noexcept override;

    size_t active() const { return active_of(state_.load()); }
    size_t busy() const { return busy_of(state_.load()); }
    size_t parked() const;
    bool dozing() const { return dozing_.load(); }

  private:
    using Clock = std::chrono::steady_clock;

    // What one worker reports of its handlers; read by the watcher.
    struct Slot {
        std::atomic<int64_t> started_ns{0};  // the running handler's start; 0 when idle
        std::atomic<int64_t> busy_ns{0};     // time spent in ended handlers, all told
        // The worker's handler time up to the watcher's last tick, the running handler's part
        // included (under mu_).
        int64_t busy_seen_ns = 0;
        // The worker's own look at its load (its thread only).
        int64_t window_start_ns = 0;
        int64_t window_busy_ns = 0;
    };
    struct Parked {
        std::condition_variable cv;
        bool resumed = false;
    };
    // Active workers (those in the io_context) in the high half, busy ones in the low half: one
    // word, so that a worker parks only on a state in which another one stays free.
    static constexpr uint64_t kActiveOne = uint64_t{1} << 32;
    static size_t active_of(uint64_t s) { return static_cast<size_t>(s >> 32); }
    static size_t busy_of(uint64_t s) { return static_cast<size_t>(s & 0xffffffffu); }
    static int64_t now_ns();
    // The calling thread's slot when it is one of this pool's workers, else null.
    Slot* my_slot() const;
    static void restart_window(Slot& slot, int64_t now);

    void wait_parked(std::unique_lock<std::mutex>& lock, Parked& me);
    // One look at the load, by the watcher; may resume the watcher itself.
    void watch(std::unique_lock<std::mutex>& lock);
    void resume_last(std::unique_lock<std::mutex>& lock);
    void wake_watcher();

    const size_t min_active_;
    std::atomic<uint64_t> state_;
    std::atomic<bool> dozing_{false};
    mutable std::mutex mu_;
    std::deque<Slot> slots_;       // one per worker that entered; never shrinks
    std::vector<Parked*> parked_;  // the most recently parked last: the watcher
    int64_t last_tick_ns_ = 0;
    unsigned idle_ticks_ = 0;
    bool stopped_ = false;

    // The pool the calling thread works for, and its slot there.
    struct Membership {
        const WorkerParking* pool = nullptr;
        Slot* slot = nullptr;
    };
    static thread_local Membership t_member_;
};

}  // namespace platform::async::detail
