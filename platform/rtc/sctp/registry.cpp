/*
 * Keeps the process-wide map from keys to associations under one mutex, plus per-thread state
 * naming the association this thread is calling usrsctp for. Entries are weak pointers, so a
 * lookup yields null once the association is destroyed, even before registry_remove runs.
 */
#include "platform/rtc/sctp/registry.hpp"

#include <mutex>
#include <unordered_map>

namespace platform::rtc::sctp::detail {

namespace {

struct Registry {
    std::mutex mu;
    std::unordered_map<Key, std::weak_ptr<LibraryClient>> live;
    // Starts at 1 and only increments, so no key equals 0, the value tl_key holds outside any
    // OwnCall.
    Key next = 1;
};

// Never destroyed: the library's timer thread may still call in while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

thread_local Key tl_key = 0;
thread_local LibraryClient* tl_client = nullptr;

}  // namespace

Key registry_add(std::weak_ptr<LibraryClient> client) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    Key key = r.next++;
    r.live.emplace(key, std::move(client));
    return key;
}

void registry_remove(Key key) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.live.erase(key);
}

std::shared_ptr<LibraryClient> registry_find(Key key) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.live.find(key);
    return it == r.live.end() ? nullptr : it->second.lock();
}

size_t registry_size() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.live.size();
}

// Saves the previous thread state so that nested OwnCalls restore it in reverse order.
OwnCall::OwnCall(Key key, LibraryClient* client) : saved_key_(tl_key), saved_client_(tl_client) {
    tl_key = key;
    tl_client = client;
}

OwnCall::~OwnCall() {
    tl_key = saved_key_;
    tl_client = saved_client_;
}

LibraryClient* OwnCall::current(Key key) {
    return tl_key == key ? tl_client : nullptr;
}

}  // namespace platform::rtc::sctp::detail
