/*
 * Sleeping for a duration, and an interval timer whose next deadline is kept between ticks.
 */
#include "platform/async/time.hpp"

namespace platform::async {

Task<void> sleep(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             add(std::chrono::steady_clock::now(), d));
    co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(Executor ex, Duration period) : timer_(std::move(ex)), period_(period) {}

Task<void> Interval::tick() {
    auto now = std::chrono::steady_clock::now();
    if (!next_) {
        next_ = add(now, period_);
        co_return;
    }
    timer_.expires_at(*next_);
    co_await timer_.async_wait(asio::use_awaitable);
    now = std::chrono::steady_clock::now();
    // Rescheduling from the later of the deadline and now avoids a burst. With a 10 ms period, a
    // tick due at 10 but woken at 25 sets the next one to 35.
    next_ = add(std::max(*next_, now), period_);
}

void Interval::reset() {
    next_.reset();
}

}  // namespace platform::async
