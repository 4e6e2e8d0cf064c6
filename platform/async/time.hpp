#pragma once
// Sleeping, racing an operation against a timer, and interval timers.
#include <optional>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/duration.hpp"
#include "platform/async/task.hpp"
#include "platform/async/wait_list.hpp"

namespace platform::async {

Task<void> sleep(Duration d);

namespace detail {

template <class T>
struct RaceState {
    std::mutex mu;
    WaitList waiters;
    bool done = false;
    bool expired = false;
    std::optional<Outcome<T>> outcome;
    asio::cancellation_signal child_cancel;
};

// A named coroutine rather than a lambda coroutine invoked inside the co_await: g++ 12
// mishandles closure temporaries held across a suspension, and with the lambda the awaited task
// was now and then resumed after its frame had been freed.
template <class T>
asio::awaitable<Outcome<T>> capture_outcome(asio::awaitable<T> op) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            co_return Outcome<T>{};
        } else {
            co_return Outcome<T>(co_await std::move(op));
        }
    } catch (...) {
        co_return tl::make_unexpected(std::current_exception());
    }
}

template <class T>
asio::awaitable<void> run_child(asio::awaitable<T> op, std::shared_ptr<RaceState<T>> st) {
    asio::awaitable<Outcome<T>> captured = capture_outcome<T>(std::move(op));
    Outcome<T> outcome = co_await std::move(captured);
    std::lock_guard lock(st->mu);
    st->outcome.emplace(std::move(outcome));
    st->done = true;
    st->waiters.wake_all();
}

template <class T>
asio::awaitable<void> await_done(std::shared_ptr<RaceState<T>> st) {
    co_await wait_until(st->mu, st->waiters, [&] { return st->done; });
}

template <class T>
T unwrap(Outcome<T>&& o) {
    if (!o) {
        std::rethrow_exception(o.error());
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*o);
    }
}

}  // namespace detail

// Runs `op` against a deadline of `limit`. None when the deadline passed first; the operation is
// then cancelled and awaited, and if it still produced a value (it finished in the same moment)
// that value is returned, so a race never loses what the operation took. An exception of the
// operation propagates. Cancelling the caller cancels the operation too.
template <class T>
Task<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> timeout(
    Duration limit, Task<T> op) {
    using R = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<detail::RaceState<T>>();
    asio::co_spawn(
        ex, detail::run_child<T>(std::move(op), st),
        asio::bind_cancellation_slot(st->child_cancel.slot(), [st](std::exception_ptr) {}));

    auto timer =
        std::make_shared<asio::steady_timer>(ex, add(std::chrono::steady_clock::now(), limit));
    timer->async_wait([st, timer](std::error_code ec) {
        if (!ec) {
            std::lock_guard lock(st->mu);
            st->expired = true;
            st->waiters.wake_all();
        }
    });
    std::exception_ptr cancelled;
    try {
        co_await wait_until(st->mu, st->waiters, [&] { return st->done || st->expired; });
    } catch (...) {
        cancelled = std::current_exception();
    }
    timer->cancel();
    bool done;
    {
        std::lock_guard lock(st->mu);
        done = st->done;
    }
    if (!done) {
        st->child_cancel.emit(asio::cancellation_type::all);
        co_await asio::this_coro::reset_cancellation_state();
        co_await detail::await_done(st);
    }
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
    Outcome<T> outcome = std::move(*st->outcome);
    if (!outcome && is_cancellation(outcome.error()) && !done) {
        co_return std::nullopt;
    }
    if constexpr (std::is_void_v<T>) {
        detail::unwrap(std::move(outcome));
        co_return R{};
    } else {
        co_return detail::unwrap(std::move(outcome));
    }
}

// Ticks every `period`; the first tick completes at once. A late tick does not cause a burst:
// the next one is scheduled a period after the late one.
class Interval {
  public:
    Interval(Executor ex, Duration period);
    Task<void> tick();
    void reset();

  private:
    asio::steady_timer timer_;
    Duration period_;
    std::optional<Instant> next_;
};

}  // namespace platform::async
