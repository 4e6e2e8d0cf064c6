#pragma once
// Keeps a runtime's idle workers out of the io_context so that its work lands on few, warm
// threads.
//
// Asio wakes the worker that has waited longest. With every worker waiting in the io_context,
// each wake-up on a lightly loaded runtime therefore lands on the coldest thread, whose CPU has
// often idled long enough to take a tenth of a millisecond to come back. Here a worker that
// found nothing to do for a while parks outside the io_context, down to `min_active` workers,
// and a parked worker comes back (the one that parked last) as soon as every worker in the
// io_context is running a handler: under load, or while handlers block (on the Python lock, on a
// slow call), the pool still has a thread to take the next handler, as it had with every worker
// in the io_context.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/async/handler_hooks.hpp"

namespace platform::async::detail {

class WorkerParking final : public HandlerObserver {
  public:
    // A worker idle for this long parks.
    static constexpr std::chrono::milliseconds kParkAfterIdle{2};

    WorkerParking(size_t workers, size_t min_active);

    // What a worker does after finding nothing to do for `kParkAfterIdle`.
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

  private:
    struct Parked {
        std::condition_variable cv;
        bool resumed = false;
    };
    // Active workers (those in the io_context) in the high half, busy ones in the low half: one
    // word, so that a worker parks only on a state in which another one stays free.
    static constexpr uint64_t kActiveOne = uint64_t{1} << 32;
    static size_t active_of(uint64_t s) { return static_cast<size_t>(s >> 32); }
    static size_t busy_of(uint64_t s) { return static_cast<size_t>(s & 0xffffffffu); }

    void resume_one();

    const size_t min_active_;
    std::atomic<uint64_t> state_;
    std::atomic<size_t> parked_count_{0};
    mutable std::mutex mu_;
    std::vector<Parked*> parked_;  // the most recently parked last
    bool stopped_ = false;
};

}  // namespace platform::async::detail
