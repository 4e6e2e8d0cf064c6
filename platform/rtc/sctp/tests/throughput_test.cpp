// A smoke measure of one-way goodput with 64 KiB messages; prints the figure, asserts delivery.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "harness.hpp"

using namespace sctp_test;

namespace {

// Keeps the channel's buffer topped up from its low event until `total` messages are out.
struct Sender {
    std::shared_ptr<sctp::DataChannel> ch;
    platform::bytes::Bytes body;
    size_t total;
    size_t sent = 0;

    void fill() {
        // Stops once 16 messages (1 MiB) are queued; the low event at 8 messages calls fill again,
        // so the queue stays between 8 and 16 messages.
        while (sent < total && ch->buffered_amount() < 16 * body.size()) {
            // A refused send ends this round without counting it; the next low event retries.
            if (!ch->send_binary(body)) {
                return;
            }
            ++sent;
        }
    }
};

}  // namespace

TEST(SctpThroughput, OneWay64KiBMessages) {
    ConnectedChannel c;
    c.pair.a->outgoing.enabled = false;
    auto& ch = c.mine;

    constexpr size_t kMessage = 64 * 1024;
    constexpr size_t kCount = 3000;
    std::atomic<size_t> received{0};
    std::atomic<size_t> bytes{0};
    c.pair.b->run([&] {
        c.theirs->on_message([&](const sctp::Message& m) {
            bytes += m.data.size();
            ++received;
        });
    });
    // Shared so the low-event callback, which copies the pointer, keeps the sender alive after the
    // run lambda returns.
    auto sender = std::make_shared<Sender>(
        Sender{ch, platform::bytes::Bytes::copy_from(pattern(kMessage, 7)), kCount});
    auto started = std::chrono::steady_clock::now();
    c.pair.a->run([&] {
        ch->set_buffered_amount_low_threshold(8 * kMessage);
        ch->on_buffered_amount_low([sender] { sender->fill(); });
        sender->fill();
    });
    // Waits up to 60 seconds; on timeout the message shows how many arrived.
    ASSERT_TRUE(wait_until([&] { return received == kCount; }, 60s)) << received;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(bytes, kCount * kMessage);
    // MB here is 1e6 bytes.
    std::printf("one-way 64KiB: %.1f MB/s\n", static_cast<double>(bytes) / seconds / 1e6);
}
