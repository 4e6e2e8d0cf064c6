#pragma once
// What the harnesses of the SCTP layer and of the peer connection both use: a list that handlers
// fill and tests wait on, polling for a condition, and reproducible message bodies.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rtc_test_support {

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
    bool wait_size(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
    }
    bool wait_for(const std::function<bool(const T&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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

// Polls `pred` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// `size` bytes that differ with `seed` and along the message, so that a lost, repeated or
// misplaced piece shows.
inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : out) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

}  // namespace rtc_test_support
