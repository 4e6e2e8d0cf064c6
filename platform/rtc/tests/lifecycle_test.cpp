// Many connections made, used and closed in a row give back everything they took: sockets
// (file descriptors), byte buffers, and memory (LeakSanitizer checks at exit in the sanitizer
// build). RTC_CYCLES sets the count.
#include <dirent.h>

#include <cstdlib>

#include "platform/bytes/bytes.hpp"
#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

int cycles() {
    if (const char* env = std::getenv("RTC_CYCLES")) {
        return std::max(1, std::atoi(env));
    }
    return 200;
}

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n;
}

void one_cycle(PeerFixture& f, int i) {
    auto a = f.make();
    auto b = f.make();
    ASSERT_TRUE(f.connect(*a, *b, Signalling::Trickle)) << "cycle " << i;
    ChannelEnds ch = open_channel(*a, *b, "cycle");
    ASSERT_TRUE(ch.theirs) << "cycle " << i;
    auto body = pattern(1000, static_cast<uint8_t>(i));
    ASSERT_TRUE(ch.mine->send_binary(body));
    ASSERT_TRUE(ch.theirs->send_binary(body));
    ASSERT_TRUE(ch.their_log->messages.wait_size(1)) << "cycle " << i;
    ASSERT_TRUE(ch.my_log->messages.wait_size(1)) << "cycle " << i;
    // Either end may go first; alternate.
    (i % 2 ? a : b)->close();
    (i % 2 ? b : a)->close();
}

TEST(Lifecycle, ConnectionsMadeUsedAndClosedGiveBackTheirSocketsAndBuffers) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    // The first cycle starts what lives for the process (GLib loops, the SCTP library thread).
    one_cycle(f, 0);
    size_t fds = open_descriptors();
    size_t blocks = platform::bytes::live_storage_blocks();
    int n = cycles();
    for (int i = 1; i < n && !HasFatalFailure(); ++i) {
        one_cycle(f, i);
    }
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= fds; }, 5s))
        << open_descriptors() << " descriptors open, " << fds << " after the first cycle";
    EXPECT_TRUE(wait_until([&] { return platform::bytes::live_storage_blocks() <= blocks; }, 5s))
        << platform::bytes::live_storage_blocks() << " byte buffers alive, " << blocks
        << " after the first cycle";
}

}  // namespace
}  // namespace rtc_test
