#pragma once
// Waiting in tests for what other threads bring about, always with a time limit: polling a
// condition, and a list that handlers fill and tests wait on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

inline constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(10);

// Polls `condition` until it holds (true) or `limit` passes (false); it is asked once more at the
// limit, so a condition that comes true while the waiter sleeps still counts.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = kDefaultWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A thread-safe list that handlers append to and tests wait on.
template <class T>
class Mailbox {
  public:
    void push(T value) {
        {
            std::lock_guard lock(mu_);
            items_.push_back(std::move(value));
        }
        cv_.notify_all();
    }
    bool wait_size(size_t n, std::chrono::milliseconds limit = kDefaultWait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
    }
    bool wait_for(const std::function<bool(const T&)>& pred,
                  std::chrono::milliseconds limit = kDefaultWait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& i : items_) {
                if (pred(i)) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<T> snapshot() const {
        std::lock_guard lock(mu_);
        return items_;
    }
    size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<T> items_;
};

}  // namespace test_support
