#pragma once
// A reader-writer lock around a value that turns poisoned for good when a writer fails while
// holding it: the metrics structures then answer with empty or default values instead of
// trusting a half-written state.
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace velmora_qor_webrtc::metrics {

template <class T>
class PoisonRwLock {
  public:
    explicit PoisonRwLock(T value = T{}) : value_(std::move(value)) {}

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

    // Runs fn(const T&) under the read lock. Absent when poisoned; a void fn yields true.
    template <class F>
    auto read(F&& fn) const {
        std::shared_lock lock(mu_);
        return run(std::forward<F>(fn), std::as_const(value_));
    }

    // Runs fn(T&) under the write lock. An exception leaving fn poisons the lock and propagates.
    template <class F>
    auto write(F&& fn) {
        std::unique_lock lock(mu_);
        try {
            return run(std::forward<F>(fn), value_);
        } catch (...) {
            poisoned_.store(true, std::memory_order_release);
            throw;
        }
    }

  private:
    template <class F, class V>
    auto run(F&& fn, V& value) const {
        using R = std::invoke_result_t<F, V&>;
        if constexpr (std::is_void_v<R>) {
            if (is_poisoned()) {
                return false;
            }
            std::forward<F>(fn)(value);
            return true;
        } else {
            if (is_poisoned()) {
                return std::optional<R>{};
            }
            return std::optional<R>{std::forward<F>(fn)(value)};
        }
    }

    mutable std::shared_mutex mu_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace velmora_qor_webrtc::metrics
