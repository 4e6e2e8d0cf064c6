// The last handle of a queue frees the queue's shared state, and nothing may touch that state
// afterwards: a lock released after the free writes into memory another thread may already have
// been given (a coroutine frame, say, which then resumes into garbage). This executable keeps
// every block freed during a watch, zeroed, and reports the ones written after their free.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "platform/async/channel.hpp"

namespace {

struct KeptBlock {
    unsigned char* bytes;
    size_t size;
};

constexpr size_t kMaxKept = 4096;
std::atomic<bool> g_watching{false};
std::mutex g_kept_mu;
KeptBlock g_kept[kMaxKept];
size_t g_kept_count = 0;

// Zeroed rather than patterned: zeroed, a freed lock reads as an ordinary unlocked mutex, so an
// unlock that comes too late goes through and leaves its mark (its user count) instead of being
// refused as a lock of a strange kind.
void release_block(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    if (g_watching.load()) {
        std::lock_guard lock(g_kept_mu);
        if (g_kept_count < kMaxKept) {
            const size_t size = malloc_usable_size(p);
            std::memset(p, 0, size);
            g_kept[g_kept_count++] = {static_cast<unsigned char*>(p), size};
            return;
        }
    }
    std::free(p);
}

void start_watch() {
    g_watching = true;
}

// Ends the watch and frees the kept blocks; the number of them written after their free.
size_t end_watch() {
    g_watching = false;
    std::lock_guard lock(g_kept_mu);
    size_t written = 0;
    for (size_t i = 0; i < g_kept_count; ++i) {
        const KeptBlock& block = g_kept[i];
        for (size_t j = 0; j < block.size; ++j) {
            if (block.bytes[j] != 0) {
                ++written;
                break;
            }
        }
        std::free(block.bytes);
    }
    g_kept_count = 0;
    return written;
}

}  // namespace

void* operator new(size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    release_block(p);
}
void operator delete(void* p, size_t) noexcept {
    release_block(p);
}

namespace platform::async {
namespace {

struct ReleaseCase {
    const char* name;
    std::function<void()> run;
};

// Each case ends with every handle of its queue gone, in the order named.
const ReleaseCase kReleaseCases[] = {
    {"unbounded: receiver, then the only sender",
     [] {
         auto [tx, rx] = unbounded_channel<std::string>();
         { auto gone = std::move(rx); }
     }},
    {"unbounded: receiver, then two senders in turn",
     [] {
         auto [tx, rx] = unbounded_channel<std::string>();
         auto copy = tx;
         { auto gone = std::move(rx); }
         (void)copy.send("refused");
         { auto gone = std::move(copy); }
     }},
    {"unbounded: receiver, then a sender overwritten by another queue's",
     [] {
         auto [tx, rx] = unbounded_channel<std::string>();
         auto [other_tx, other_rx] = unbounded_channel<std::string>();
         { auto gone = std::move(rx); }
         tx = std::move(other_tx);
     }},
    {"bounded: receiver, then the only sender",
     [] {
         auto [tx, rx] = bounded_channel<std::string>(2);
         (void)tx.try_send("queued");
         { auto gone = std::move(rx); }
     }},
    {"unbounded: the sender, then the receiver with an item queued",
     [] {
         auto [tx, rx] = unbounded_channel<std::string>();
         (void)tx.send("queued");
         { auto gone = std::move(tx); }
     }},
    {"one-shot: receiver, then the sender unsent",
     [] {
         auto [tx, rx] = oneshot<std::string>();
         { auto gone = std::move(rx); }
     }},
    {"one-shot: receiver, then a send",
     [] {
         auto [tx, rx] = oneshot<std::string>();
         { auto gone = std::move(rx); }
         (void)tx.send("refused");
     }},
};

TEST(QueueRelease, TheLastHandleTouchesNothingOfTheQueueAfterFreeingIt) {
    for (const ReleaseCase& c : kReleaseCases) {
        start_watch();
        c.run();
        EXPECT_EQ(end_watch(), 0u) << c.name;
    }
}

// The watch itself: a block written after its free is reported.
TEST(QueueRelease, TheWatchSeesAWriteAfterFree) {
    start_watch();
    auto* held = new std::mutex;
    auto* raw = reinterpret_cast<volatile unsigned char*>(held);
    delete held;
    raw[0] = 1;  // NOLINT: the write after free the watch exists to see
    EXPECT_EQ(end_watch(), 1u);
}

}  // namespace
}  // namespace platform::async
