// Sends from threads that are not the connection's: each runs the connection's work itself when
// the connection is idle and queues behind it otherwise. Whatever path a message takes, every
// sender's messages arrive whole and in its order, handlers may send from inside an event, and a
// close racing the senders loses nothing it accepted before the close and breaks nothing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <asio/post.hpp>

#include "test-support/peer_harness.hpp"

namespace rtc_test {

using namespace platform::rtc;
using namespace std::chrono_literals;
using namespace test_support;
namespace {

// A message of sender `who`, number `seq`: an 8-byte header, then a body that depends on both.
std::vector<uint8_t> inline_numbered(uint32_t who, uint32_t seq, size_t size) {
    std::vector<uint8_t> m(std::max<size_t>(size, 8));
    std::memcpy(m.data(), &who, 4);
    std::memcpy(m.data() + 4, &seq, 4);
    for (size_t i = 8; i < m.size(); ++i) {
        m[i] = static_cast<uint8_t>(i * 31 + who * 7 + seq);
    }
    return m;
}

// Checks that `got` holds, for each sender, its messages 0..n-1 in order and byte for byte.
void inline_expect_order(const std::vector<DataChannelMessage>& got, uint32_t senders,
                         uint32_t per_sender, const std::function<size_t(uint32_t)>& size) {
    std::vector<uint32_t> next(senders, 0);
    for (const auto& m : got) {
        ASSERT_GE(m.data.size(), 8u);
        uint32_t who = 0;
        uint32_t seq = 0;
        std::memcpy(&who, m.data.data(), 4);
        std::memcpy(&seq, m.data.data() + 4, 4);
        ASSERT_LT(who, senders);
        ASSERT_EQ(seq, next[who]) << "sender " << who;
        auto want = inline_numbered(who, seq, size(seq));
        ASSERT_EQ(m.data.size(), want.size()) << "sender " << who << " #" << seq;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), m.data.data()))
            << "sender " << who << " #" << seq;
        ++next[who];
    }
    for (uint32_t w = 0; w < senders; ++w) {
        EXPECT_EQ(next[w], per_sender) << "sender " << w;
    }
}

// Plain threads (never the connection's) and runtime tasks send at once; every third message
// of each thread goes through the context instead, so runs that the threads do themselves and
// runs queued behind another thread's interleave.
TEST(InlineEntry, SendersOnManyThreadsKeepTheirOrderByteForByte) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ends = open_channel(a, b, "many");
    ASSERT_TRUE(ends.theirs);

    constexpr uint32_t kSenders = 4;
    constexpr uint32_t kEach = 300;
    auto size_of = [](uint32_t seq) -> size_t { return seq % 5 == 0 ? 16 * 1024 : 64 + seq; };
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (uint32_t who = 0; who < kSenders; ++who) {
        threads.emplace_back([&, who] {
            for (uint32_t seq = 0; seq < kEach; ++seq) {
                auto m = inline_numbered(who, seq, size_of(seq));
                if (seq % 3 == 2) {
                    asio::post(a.pc->executor(), [ch = ends.mine, m = std::move(m), &refused] {
                        if (!ch->send_binary(m)) {
                            refused.fetch_add(1);
                        }
                    });
                } else if (!ends.mine->send_binary(m)) {
                    refused.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(ends.their_log->messages.wait_size(kSenders * kEach, 30s));
    EXPECT_EQ(refused.load(), 0);
    inline_expect_order(ends.their_log->messages.snapshot(), kSenders, kEach, size_of);
    EXPECT_FALSE(ends.my_log->events.wait_for(
        [](const std::string& e) { return e.rfind("error:", 0) == 0; }, 0ms));
}

// A handler answers each message from inside the message event, on whatever thread carries the
// event: the answer runs there at once, and the far end gets every answer in order.
TEST(InlineEntry, AHandlerSendsFromInsideAMessageEvent) {
    REQUIRE_LOOPBACK_ONLY();
    PeerFixture f;
    Peer& a = f.add();
    Peer& b = f.add();
    ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
    ChannelEnds ends = open_channel(a, b, "echo");
    ASSERT_TRUE(ends.theirs);

    std::atomic<int> outside_context{0};
    std::atomic<int> refused{0};
    std::weak_ptr<DataChannel> weak = ends.theirs;
    const Strand b_context = b.pc->executor();
    ends.theirs->on_message(
        [weak, b_context, &outside_context, &refused](const DataChannelMessage& m) {
            if (!b_context.running_in_this_thread()) {
                outside_context.fetch_add(1);
            }
            if (auto ch = weak.lock()) {
                std::vector<uint8_t> back(m.data.data(), m.data.data() + m.data.size());
                std::reverse(back.begin() + 8, back.end());
                if (!ch->send_binary(back)) {
                    refused.fetch_add(1);
                }
            }
        });

    constexpr uint32_t kCount = 200;
    std::thread sender([&] {
        for (uint32_t seq = 0; seq < kCount; ++seq) {
            ASSERT_TRUE(ends.mine->send_binary(inline_numbered(0, seq, 100 + seq * 13)));
        }
    });
    sender.join();
    ASSERT_TRUE(ends.my_log->messages.wait_size(kCount, 30s));
    auto got = ends.my_log->messages.snapshot();
    for (uint32_t seq = 0; seq < kCount; ++seq) {
        auto want = inline_numbered(0, seq, 100 + seq * 13);
        std::reverse(want.begin() + 8, want.end());
        ASSERT_EQ(got[seq].data.size(), want.size()) << "#" << seq;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got[seq].data.data())) << "#" << seq;
    }
    EXPECT_EQ(outside_context.load(), 0);
    EXPECT_EQ(refused.load(), 0);
}

// Threads keep sending while the connection closes under them: each send is accepted or refused,
// never torn, and what arrives is for each sender an unbroken run of its messages from the first.
TEST(InlineEntry, CloseWhileOtherThreadsAreInsideTheConnection) {
    REQUIRE_LOOPBACK_ONLY();
    for (int round = 0; round < 3; ++round) {
        PeerFixture f;
        Peer& a = f.add();
        Peer& b = f.add();
        ASSERT_TRUE(f.connect(a, b, Signalling::Trickle));
        ChannelEnds ends = open_channel(a, b, "closing");
        ASSERT_TRUE(ends.theirs);

        constexpr uint32_t kSenders = 3;
        std::atomic<bool> stop{false};
        std::vector<uint32_t> accepted(kSenders, 0);
        std::vector<std::thread> threads;
        for (uint32_t who = 0; who < kSenders; ++who) {
            threads.emplace_back([&, who] {
                uint32_t seq = 0;
                while (!stop.load()) {
                    if (!ends.mine->send_binary(inline_numbered(who, seq, 1000))) {
                        break;  // refused once closed: nothing later may go out
                    }
                    accepted[who] = ++seq;
                    if (ends.mine->buffered_amount() > 1024 * 1024) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
            });
        }
        ASSERT_TRUE(ends.their_log->messages.wait_size(kSenders * 20, 10s));
        if (round == 1) {
            ends.mine->close();
        } else {
            a.close();
        }
        std::this_thread::sleep_for(50ms);
        stop = true;
        for (auto& t : threads) {
            t.join();
        }
        if (round == 1) {
            EXPECT_TRUE(ends.their_log->saw("close"));
        } else {
            EXPECT_TRUE(b.wait_state(PeerConnectionState::Closed));
        }
        std::this_thread::sleep_for(100ms);
        auto got = ends.their_log->messages.snapshot();
        std::vector<uint32_t> next(kSenders, 0);
        for (const auto& m : got) {
            uint32_t who = 0;
            uint32_t seq = 0;
            ASSERT_GE(m.data.size(), 8u);
            std::memcpy(&who, m.data.data(), 4);
            std::memcpy(&seq, m.data.data() + 4, 4);
            ASSERT_LT(who, kSenders);
            ASSERT_EQ(seq, next[who]) << "round " << round << " sender " << who;
            auto want = inline_numbered(who, seq, 1000);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), m.data.data()));
            ++next[who];
        }
        for (uint32_t w = 0; w < kSenders; ++w) {
            EXPECT_LE(next[w], accepted[w]) << "round " << round << " sender " << w;
        }
    }
}

}  // namespace
}  // namespace rtc_test
