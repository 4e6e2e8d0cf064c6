#pragma once
// The kinds of shared state a channel hands to the tasks around it: maps that many tasks use
// without an outer lock, values that their users hold across suspension points, and task lists
// that are only ever touched for a moment. Every type is a handle: copies share one state.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"

namespace velmora_qor_webrtc::channel {

// A map whose every operation takes a short lock and never suspends, so no caller can hold it
// across a suspension point. Values come out as copies; update() is the in-place path.
template <class K, class V>
class ConcurrentMap {
  public:
    // The value that was stored under the key before, if any.
    std::optional<V> insert(K key, V value) const {
        std::lock_guard lock(st_->mu);
        auto [it, fresh] = st_->map.try_emplace(std::move(key), std::move(value));
        if (fresh) {
            return std::nullopt;
        }
        std::optional<V> old{std::move(it->second)};
        it->second = std::move(value);
        return old;
    }
    std::optional<V> remove(const K& key) const {
        std::lock_guard lock(st_->mu);
        auto it = st_->map.find(key);
        if (it == st_->map.end()) {
            return std::nullopt;
        }
        std::optional<V> out{std::move(it->second)};
        st_->map.erase(it);
        return out;
    }
    std::optional<V> get(const K& key) const {
        std::lock_guard lock(st_->mu);
        auto it = st_->map.find(key);
        if (it == st_->map.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    bool contains(const K& key) const {
        std::lock_guard lock(st_->mu);
        return st_->map.count(key) != 0;
    }
    // Runs fn on the stored value under the lock; false when the key is absent. fn must not
    // suspend or call back into this map.
    bool update(const K& key, const std::function<void(V&)>& fn) const {
        std::lock_guard lock(st_->mu);
        auto it = st_->map.find(key);
        if (it == st_->map.end()) {
            return false;
        }
        fn(it->second);
        return true;
    }
    std::vector<K> keys() const {
        std::lock_guard lock(st_->mu);
        std::vector<K> out;
        out.reserve(st_->map.size());
        for (const auto& entry : st_->map) {
            out.push_back(entry.first);
        }
        return out;
    }
    // Empties the map and hands every entry to the caller.
    std::vector<std::pair<K, V>> take_all() const {
        std::lock_guard lock(st_->mu);
        std::vector<std::pair<K, V>> out;
        out.reserve(st_->map.size());
        for (auto& entry : st_->map) {
            out.emplace_back(entry.first, std::move(entry.second));
        }
        st_->map.clear();
        return out;
    }
    size_t size() const {
        std::lock_guard lock(st_->mu);
        return st_->map.size();
    }
    bool empty() const { return size() == 0; }

  private:
    struct State {
        std::mutex mu;
        std::unordered_map<K, V> map;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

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
        Guard(platform::async::MutexGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        platform::async::MutexGuard lock_;
        T* value_;
    };

    AsyncShared() = default;
    explicit AsyncShared(T initial) : st_(std::make_shared<State>(std::move(initial))) {}

    platform::async::Task<Guard> lock() const {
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

  private:
    struct State {
        State() = default;
        explicit State(T v) : value(std::move(v)) {}
        platform::async::Mutex mu;
        T value{};
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A list of task handles behind a short lock; whoever empties it decides what happens to them.
class TaskList {
  public:
    void push(platform::async::TaskHandle<void> handle) const {
        std::lock_guard lock(st_->mu);
        st_->handles.push_back(std::move(handle));
    }
    std::vector<platform::async::TaskHandle<void>> take_all() const {
        std::lock_guard lock(st_->mu);
        return std::exchange(st_->handles, {});
    }
    size_t size() const {
        std::lock_guard lock(st_->mu);
        return st_->handles.size();
    }

  private:
    struct State {
        std::mutex mu;
        std::vector<platform::async::TaskHandle<void>> handles;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A sending end behind a short lock, shared by several producers so that all of them feed one
// queue; emptying the slot closes the queue for all of them at once.
template <class T>
class SharedSenderSlot {
  public:
    SharedSenderSlot() = default;
    explicit SharedSenderSlot(platform::async::UnboundedSender<T> sender) {
        st_->sender.emplace(std::move(sender));
    }
    // False when the slot is empty or the receiving end is gone; the value is dropped.
    bool send(T value) const {
        std::lock_guard lock(st_->mu);
        if (!st_->sender) {
            return false;
        }
        return st_->sender->send(std::move(value)).has_value();
    }
    void clear() const {
        std::lock_guard lock(st_->mu);
        st_->sender.reset();
    }
    bool is_set() const {
        std::lock_guard lock(st_->mu);
        return st_->sender.has_value();
    }

  private:
    struct State {
        std::mutex mu;
        std::optional<platform::async::UnboundedSender<T>> sender;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace velmora_qor_webrtc::channel
