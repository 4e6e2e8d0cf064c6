#pragma once
// A map many tasks share without an outer lock. Copies of the handle share one map.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::async {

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

}  // namespace platform::async
