#pragma once
// A value its users hold across suspension points. Copies of the handle share one value.
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/sync.hpp"
#include "platform/async/task.hpp"

namespace platform::async {

// A value behind an asynchronous mutex, for users that hold it across suspension points.
template <class T>
class AsyncShared {
  public:
    class Guard {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class AsyncShared;
        Guard(MutexGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        MutexGuard lock_;
        T* value_;
    };

    AsyncShared() = default;
    explicit AsyncShared(T initial) : st_(std::make_shared<State>(std::move(initial))) {}

    Task<Guard> lock() const {
        auto st = st_;
        auto lock = co_await st->mu.lock();
        co_return Guard(std::move(lock), &st->value);
    }
    // Subsystems that must never wait for these slots only ever try them.
    std::optional<Guard> try_lock() const {
        auto lock = st_->mu.try_lock();
        if (!lock) {
            return std::nullopt;
        }
        return Guard(std::move(*lock), &st_->value);
    }

    // Whether both handles share one value: the identity of what they guard.
    bool shares_state_with(const AsyncShared& other) const { return st_ == other.st_; }

  private:
    struct State {
        State() = default;
        explicit State(T v) : value(std::move(v)) {}
        Mutex mu;
        T value{};
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace platform::async
