// What the association puts on the wire, read back by the harness's tap.
#include <algorithm>

#include <gtest/gtest.h>

#include "harness.hpp"

using namespace sctp_test;

TEST(SctpWire, DataChunksFitTheConfiguredPacketSize) {
    ConnectedChannel c;
    ASSERT_TRUE(c.pair.a->run([&] { return c.mine->send_binary(pattern(65536, 5)); }));
    ASSERT_TRUE(c.their_log->messages.wait_size(1));
    size_t largest = 0;
    for (const auto& chunk : c.pair.a->outgoing.chunks()) {
        largest = std::max(largest, chunk.length);
    }
    // The packet is the common header (12 bytes) and one DATA chunk (16 bytes of header).
    constexpr size_t kRoom = sctp::LocalConfig{}.mtu - 12 - 16;
    EXPECT_LE(largest, kRoom);
    // Filled close to the limit: the size came from the configuration, not from a default.
    EXPECT_GE(largest, kRoom - 16);
}
