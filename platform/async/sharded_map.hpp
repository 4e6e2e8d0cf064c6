#pragma once
// A map that many threads read and write at once: the keys are spread over shards, each behind
// its own readers-writer lock, so readers of different keys never meet and a writer holds up only
// one shard. No operation suspends, so no lock is ever held across a suspension point.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::async {

// Keys are texts; lookups take a view, so a caller never builds a string to ask.
template <class V, size_t Shards = 16>
class ShardedTextMap {
  public:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

    // The value stored under the key before, if any.
    std::optional<V> insert(std::string key, V value) {
        auto& shard = shard_for(key);
        std::unique_lock lock(shard.mu);
        auto [it, fresh] = shard.map.try_emplace(std::move(key), std::move(value));
        if (fresh) {
            return std::nullopt;
        }
        std::optional<V> old{std::move(it->second)};
        it->second = std::move(value);
        return old;
    }
    std::optional<V> remove(std::string_view key) {
        auto& shard = shard_for(key);
        std::unique_lock lock(shard.mu);
        auto it = shard.map.find(key);
        if (it == shard.map.end()) {
            return std::nullopt;
        }
        std::optional<V> out{std::move(it->second)};
        shard.map.erase(it);
        return out;
    }
    std::optional<V> get(std::string_view key) const {
        auto& shard = shard_for(key);
        std::shared_lock lock(shard.mu);
        auto it = shard.map.find(key);
        if (it == shard.map.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    bool contains(std::string_view key) const {
        auto& shard = shard_for(key);
        std::shared_lock lock(shard.mu);
        return shard.map.find(key) != shard.map.end();
    }
    // Runs fn on the stored value with the key's shard read-locked; none when the key is absent.
    // fn must not touch this map.
    template <class F>
    auto with_value(std::string_view key, F&& fn) const
        -> std::optional<decltype(fn(std::declval<const V&>()))> {
        auto& shard = shard_for(key);
        std::shared_lock lock(shard.mu);
        auto it = shard.map.find(key);
        if (it == shard.map.end()) {
            return std::nullopt;
        }
        return fn(it->second);
    }
    // Removes every entry the predicate picks; returns their keys.
    std::vector<std::string> remove_if(const std::function<bool(const V&)>& pick) {
        std::vector<std::string> removed;
        for (auto& shard : shards_) {
            std::unique_lock lock(shard.mu);
            for (auto it = shard.map.begin(); it != shard.map.end();) {
                if (pick(it->second)) {
                    removed.push_back(it->first);
                    it = shard.map.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return removed;
    }
    // A snapshot, shard by shard: an entry moved between shards meanwhile may be missed.
    std::vector<std::pair<std::string, V>> entries() const {
        std::vector<std::pair<std::string, V>> out;
        for (const auto& shard : shards_) {
            std::shared_lock lock(shard.mu);
            for (const auto& kv : shard.map) {
                out.emplace_back(kv.first, kv.second);
            }
        }
        return out;
    }
    size_t size() const {
        size_t n = 0;
        for (const auto& shard : shards_) {
            std::shared_lock lock(shard.mu);
            n += shard.map.size();
        }
        return n;
    }

  private:
    struct Shard {
        mutable std::shared_mutex mu;
        Map map;
    };
    Shard& shard_for(std::string_view key) { return shards_[Hash{}(key) % Shards]; }
    const Shard& shard_for(std::string_view key) const { return shards_[Hash{}(key) % Shards]; }
    std::array<Shard, Shards> shards_;
};

}  // namespace platform::async
