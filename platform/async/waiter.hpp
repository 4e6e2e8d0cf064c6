#pragma once
// The one suspension primitive the toolkit's queues, locks and notifiers are built on: a waiter
// that completes exactly once, either woken by another thread or cancelled through the awaiting
// operation's cancellation slot. Primitives never hand a value to a waiter; the woken coroutine
// re-checks its condition itself, so a cancellation can never swallow a queued item or a permit.
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::async::detail {

// Move-only, type-erased `void(std::error_code)`.
class Completion {
  public:
    Completion() = default;
    template <class F>
    explicit Completion(F&& f)
        : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()(std::error_code ec) {
        auto impl = std::move(impl_);
        impl->call(ec);
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(std::error_code ec) = 0;
    };
    template <class F>
    struct Impl : Base {
        explicit Impl(F&& f) : f(std::move(f)) {}
        void call(std::error_code ec) override { f(ec); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

class Waiter : public std::enable_shared_from_this<Waiter> {
  public:
    // True when this call completed the wait; false when it had already completed.
    bool wake() { return finish(std::error_code{}); }
    bool cancel() { return finish(asio::error::operation_aborted); }
    bool pending() {
        std::lock_guard lock(mu_);
        return state_ == State::Idle || state_ == State::Armed;
    }

    // Completes with an error code of operation_aborted when cancelled.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = shared_from_this()](auto handler) mutable { self->arm(std::move(handler)); },
            token);
    }

    // Awaits; throws asio::system_error(operation_aborted) when cancelled.
    asio::awaitable<void> wait() { co_await async_wait(asio::use_awaitable); }

  private:
    enum class State { Idle, Armed, Done };

    template <class Handler>
    void arm(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        Completion done([handler = std::move(handler), slot, ex](std::error_code ec) mutable {
            // Runs the handler in its own context, where its cancellation slot may be touched.
            asio::post(ex, [handler = std::move(handler), slot, ec]() mutable {
                if (slot.is_connected()) {
                    slot.clear();
                }
                handler(ec);
            });
        });
        std::error_code early;
        {
            std::lock_guard lock(mu_);
            if (state_ == State::Done) {
                early = result_;
            } else {
                state_ = State::Armed;
                if (slot.is_connected()) {
                    slot.assign([w = weak_from_this()](asio::cancellation_type) {
                        if (auto s = w.lock()) {
                            s->cancel();
                        }
                    });
                }
                completion_ = std::move(done);
                return;
            }
        }
        done(early);
    }

    bool finish(std::error_code ec) {
        Completion c;
        {
            std::lock_guard lock(mu_);
            if (state_ == State::Done) {
                return false;
            }
            state_ = State::Done;
            result_ = ec;
            c = std::move(completion_);
        }
        if (c) {
            c(ec);
        }
        return true;
    }

    std::mutex mu_;
    State state_ = State::Idle;
    std::error_code result_;
    Completion completion_;
};

}  // namespace platform::async::detail
