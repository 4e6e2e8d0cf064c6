#pragma once
// Tasks: coroutines spawned onto a runtime, each on its own strand so that a task never runs on
// two threads at once and its cancellation can be delivered safely at its next suspension point.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <tl/expected.hpp>

#include "platform/async/wait_list.hpp"

// g++ 12 sees Asio's coroutine-frame allocator free through its sized operator delete what its
// operator new took from the recycling allocator, and warns at the end of every coroutine that
// inlines both; the pair is Asio's own and matched at run time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::async {

// Writing tasks with g++ 12: never spawn a coroutine lambda with captures (the closure dies
// before the coroutine runs; pass values as coroutine parameters), and build every temporary that
// a co_await expression would hold (a braced list, a lambda, a value with captures) in a separate
// statement first: g++ 12 copies such temporaries bytewise into the coroutine frame.
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// What a finished task left: its value, or the exception that ended it (a panic, or
// asio::system_error(operation_aborted) when it was cancelled).
template <class T>
using Outcome = tl::expected<T, std::exception_ptr>;

// True when the exception is the one a cancelled (aborted) task ends with.
bool is_cancellation(const std::exception_ptr& e);
// The exception text of a failed outcome, for log lines.
std::string describe(const std::exception_ptr& e);

namespace detail {

class TaskControl {
  public:
    explicit TaskControl(Executor strand) : strand_(std::move(strand)) {}
    virtual ~TaskControl() = default;
    // Delivered on the task's strand, so it never races the task's own use of its slot.
    void abort() {
        std::lock_guard lock(strand_mu_);
        if (strand_) {
            asio::post(*strand_,
                       [this, keep = keepalive()] { signal_.emit(asio::cancellation_type::all); });
        }
    }
    virtual bool is_finished() const = 0;
    virtual std::shared_ptr<TaskControl> keepalive() = 0;
    asio::cancellation_slot slot() { return signal_.slot(); }
    Executor strand() const {
        std::lock_guard lock(strand_mu_);
        return *strand_;
    }

    // Set once before the task starts; run when it finishes.
    std::function<void()> on_finish;

  protected:
    // A finished task lets go of its strand: a handle may outlive the runtime, and a strand must
    // not outlive the io_context it belongs to.
    void release_strand() {
        std::optional<Executor> gone;
        std::lock_guard lock(strand_mu_);
        gone.swap(strand_);
    }

  private:
    mutable std::mutex strand_mu_;
    std::optional<Executor> strand_;
    asio::cancellation_signal signal_;
};

template <class T>
class TaskState : public TaskControl, public std::enable_shared_from_this<TaskState<T>> {
  public:
    using TaskControl::TaskControl;

    std::shared_ptr<TaskControl> keepalive() override { return this->shared_from_this(); }

    bool is_finished() const override {
        std::lock_guard lock(mu_);
        return outcome_.has_value() || taken_;
    }

    void finish(Outcome<T> outcome) {
        {
            std::lock_guard lock(mu_);
            if (outcome_ || taken_) {
                return;
            }
            outcome_.emplace(std::move(outcome));
            joiners_.wake_all();
        }
        cv_.notify_all();
        this->release_strand();
        if (this->on_finish) {
            auto f = std::move(this->on_finish);
            f();
        }
    }

    asio::awaitable<Outcome<T>> join() {
        co_await wait_until(mu_, joiners_, [this] { return outcome_.has_value() || taken_; });
        co_return take();
    }

    template <class Rep, class Period>
    std::optional<Outcome<T>> wait_blocking_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [this] { return outcome_.has_value() || taken_; })) {
            return std::nullopt;
        }
        return take_locked();
    }
    Outcome<T> wait_blocking() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return outcome_.has_value() || taken_; });
        return take_locked();
    }

  private:
    Outcome<T> take() {
        std::lock_guard lock(mu_);
        return take_locked();
    }
    Outcome<T> take_locked() {
        if (!outcome_) {
            return tl::make_unexpected(std::make_exception_ptr(
                std::logic_error("task outcome was already taken by another join")));
        }
        Outcome<T> o = std::move(*outcome_);
        outcome_.reset();
        taken_ = true;
        return o;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    WaitList joiners_;
    std::optional<Outcome<T>> outcome_;
    bool taken_ = false;
};

}  // namespace detail

// Owns nothing: dropping a handle leaves the task running. The outcome can be taken once.
template <class T = void>
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

    bool valid() const { return st_ != nullptr; }
    // Takes effect at the task's next suspension point.
    void abort() const {
        if (st_) {
            st_->abort();
        }
    }
    bool is_finished() const { return !st_ || st_->is_finished(); }
    // Awaits the task's end (from another task).
    Task<Outcome<T>> join() const { return st_->join(); }
    // Blocks a thread that is not one of the runtime's.
    Outcome<T> wait() const { return st_->wait_blocking(); }
    template <class Rep, class Period>
    std::optional<Outcome<T>> wait_for(std::chrono::duration<Rep, Period> limit) const {
        return st_->wait_blocking_for(limit);
    }

  private:
    std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {

// Marks the task abandoned when its frame is destroyed without finishing (runtime torn down).
// A finished task builds nothing here: its joiner may already be on its way out of the process,
// and formatting an error text then touches what exit is tearing down (a crash at exit, seen
// under load, that left the sanitizer's report hanging).
template <class T>
struct FinishGuard {
    std::shared_ptr<TaskState<T>> st;
    ~FinishGuard() {
        if (st->is_finished()) {
            return;
        }
        st->finish(tl::make_unexpected(std::make_exception_ptr(
            std::system_error(asio::error::operation_aborted, "task dropped with its runtime"))));
    }
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> st) {
    FinishGuard<T> guard{st};
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            st->finish(Outcome<T>{});
        } else {
            st->finish(Outcome<T>(co_await std::move(task)));
        }
    } catch (...) {
        st->finish(tl::make_unexpected(std::current_exception()));
    }
}

}  // namespace detail
}  // namespace platform::async
