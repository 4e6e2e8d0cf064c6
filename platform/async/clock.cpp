/*
 * Implements saturating instant arithmetic, a shared process clock that sleeps on an asio steady
 * timer, a manual test clock and an interval ticker. ManualClock guards both times and its wait
 * list with one mutex; advance moves the times and then wakes every sleeper, whose wait compares
 * mono_ with its deadline.
 */
#include "platform/async/clock.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace platform::async {

Instant add(Instant t, Duration d) {
    auto room = Instant::max() - t;
    auto step = d.to_chrono();
    // Saturates when the step reaches the room left: an instant 5 ns below max plus 10 ns gives
    // max, not a wrapped instant.
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= step) {
        return Instant::max();
    }
    return t + std::chrono::duration_cast<Instant::duration>(step);
}

Duration elapsed_between(Instant earlier, Instant later) {
    // Duration cannot be negative, so a reversed pair gives zero.
    if (later <= earlier) {
        return Duration::zero();
    }
    return Duration(later - earlier);
}

namespace {

class SystemClock : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    Task<void> sleep_until(Instant deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    // Built once; every caller shares the one instance.
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock()
    : mono_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mu_);
    return mono_;
}

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(mu_);
    return wall_;
}

Task<void> ManualClock::sleep_until(Instant deadline) {
    co_await wait_until(mu_, sleepers_, [&] { return mono_ >= deadline; });
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(mu_);
    mono_ = add(mono_, d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d.to_chrono());
    sleepers_.wake_all();
}

size_t ManualClock::sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
}

void ManualClock::set_wall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
}

ClockInterval::ClockInterval(std::shared_ptr<Clock> clock, Duration period)
    : clock_(std::move(clock)), period_(std::max(period, Duration::from_millis(1))) {}

Task<void> ClockInterval::tick() {
    if (next_) {
        co_await clock_->sleep_until(*next_);
    }
    // Planning from the later of the due instant and now stops late ticks from bunching: with a 1
    // s period, a tick due at 10 s that wakes at 12.5 s plans the next for 13.5 s.
    next_ = add(std::max(next_.value_or(clock_->now()), clock_->now()), period_);
}

}  // namespace platform::async
