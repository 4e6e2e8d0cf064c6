#pragma once
// How a task waits for a condition another thread makes true: the waiting task registers on a
// WaitList under the mutex that guards the condition, and whoever changes the condition wakes the
// list. The woken task re-checks the condition itself, so a cancelled wait never swallows what it
// waited for.
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "platform/async/waiter.hpp"

namespace platform::async {

// The tasks waiting on one condition; guarded by the mutex of that condition.
class WaitList {
  public:
    void add(std::shared_ptr<detail::Waiter> w) { waiters_.push_back(std::move(w)); }
    void remove(const detail::Waiter* w) {
        std::erase_if(waiters_, [w](const auto& p) { return p.get() == w; });
    }
    // Wakes the oldest waiter that is still pending; cancelled ones are dropped on the way.
    bool wake_one() {
        while (!waiters_.empty()) {
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            if (w->wake()) {
                return true;
            }
        }
        return false;
    }
    void wake_all() {
        auto all = std::move(waiters_);
        waiters_.clear();
        for (auto& w : all) {
            w->wake();
        }
    }
    bool empty() const { return waiters_.empty(); }
    size_t size() const { return waiters_.size(); }

  private:
    std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

// Suspends until `try_ready()` returns true, evaluated under `mu`. `try_ready` may take what it
// waits for (a permit, a slot) in the same step, so nothing is ever reserved for a waiter that
// goes away. Throws operation_aborted when the awaiting task is cancelled.
template <class Ready>
asio::awaitable<void> wait_until(std::mutex& mu, WaitList& list, Ready try_ready) {
    for (;;) {
        auto w = std::make_shared<detail::Waiter>();
        {
            std::lock_guard lock(mu);
            if (try_ready()) {
                co_return;
            }
            list.add(w);
        }
        std::exception_ptr failure;
        try {
            co_await w->wait();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mu);
            list.remove(w.get());
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace platform::async
