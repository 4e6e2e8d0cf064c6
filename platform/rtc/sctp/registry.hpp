#pragma once
// usrsctp calls back from whichever thread drives it: ours while we call into it, its timer
// thread otherwise. Every callback names its association by a key; this registry maps the keys of
// live associations to them, so a callback for an association that is gone finds nothing and
// does nothing. Keys are never reused.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace platform::rtc::sctp::detail {

using Key = uintptr_t;

// One read of usrsctp's receive callback: a message (or part of one) or a notification. The
// library allocated the bytes with malloc and gave them to us.
struct Received {
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<void, Free> data;
    size_t size = 0;
    uint16_t stream = 0;
    uint32_t ppid = 0;  // host order
    bool notification = false;
    bool end_of_record = false;

    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t*>(data.get()), size};
    }
};

// What an association offers to the library's callbacks. `own_thread` is true when the callback
// runs inside a call this association made on its executor.
class LibraryClient {
  public:
    virtual ~LibraryClient() = default;
    virtual void on_library_packet(std::span<const uint8_t> packet, bool own_thread) = 0;
    virtual void on_library_received(Received item, bool own_thread) = 0;
    virtual void on_library_send_space(uint32_t free_bytes, bool own_thread) = 0;
};

Key registry_add(std::weak_ptr<LibraryClient> client);
void registry_remove(Key key);
std::shared_ptr<LibraryClient> registry_find(Key key);
size_t registry_size();

// Marks the current thread as inside a call into usrsctp made for `client` under `key`, so that
// callbacks for it reach it directly, without a lookup and without leaving the thread.
class OwnCall {
  public:
    OwnCall(Key key, LibraryClient* client);
    ~OwnCall();
    OwnCall(const OwnCall&) = delete;
    OwnCall& operator=(const OwnCall&) = delete;

    // The client whose call this thread is inside, when it is the one named by `key`.
    static LibraryClient* current(Key key);

  private:
    Key saved_key_;
    LibraryClient* saved_client_;
};

}  // namespace platform::rtc::sctp::detail
