#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "test-support/bytes.hpp"
#include "test-support/child_process.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/send_actor.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using namespace std::chrono_literals;
using platform::bytes::Bytes;
using ReceiveQueue = platform::async::Receiver<Bytes>;

Bytes text(std::string_view s) {
    return Bytes::copy_from(s);
}

std::vector<std::string> texts_of(const std::vector<Bytes>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        out.emplace_back(m.view());
    }
    return out;
}

std::vector<std::string> drain_queue(ReceiveQueue& queue) {
    std::vector<std::string> out;
    while (auto m = queue.try_recv()) {
        out.emplace_back(m->view());
    }
    return out;
}

// A data channel with a wrapper, a receive queue and what the Channel's handler holds.
struct IntakeRig {
    explicit IntakeRig(std::string id) : channel_id(std::move(id)) {
        auto [tx, rx] = platform::async::unbounded_channel<Bytes>();
        queue.emplace(std::move(rx));
        slot = channel::ReceiveSlot(std::move(tx));
        install_registry_holding_every_tube();
        metrics::METRICS_COLLECTOR().register_connection(channel_id, "tube-" + channel_id);
    }
    ~IntakeRig() { metrics::METRICS_COLLECTOR().unregister_connection(channel_id); }

    ChannelIntake intake() {
        return ChannelIntake{channel_id, slot, BufferPool::create(),
                             [activity = activity] { activity->fetch_add(1); }};
    }
    // The live counter: the handed-out record only follows it at the collector's next update.
    uint64_t counted() const {
        uint64_t n = 0;
        metrics::METRICS_COLLECTOR().update_tracker(channel_id, [&](metrics::ConnectionTracker& t) {
            n = t.counters.messages_received.load();
        });
        return n;
    }

    std::string channel_id;
    std::shared_ptr<FakeDataChannel> port = std::make_shared<FakeDataChannel>("lbl");
    WebRtcDataChannel webrtc = WebRtcDataChannel::create(port, SendObserverSlot{});
    std::optional<ReceiveQueue> queue;
    channel::ReceiveSlot slot;
    std::shared_ptr<std::atomic<int>> activity = std::make_shared<std::atomic<int>>(0);
};

TEST(EarlyBuffer, KeepsMessagesUntilTheDrainAndDropsLaterCaptures) {
    IntakeRig rig("early-1");
    for (auto m : {"a", "bb", "ccc"}) {
        ASSERT_TRUE(rig.port->deliver(text(m)));
    }
    EXPECT_EQ(rig.webrtc.early_message_count(), 3u);
    EXPECT_TRUE(rig.webrtc.early_buffering());

    EXPECT_EQ(texts_of(rig.webrtc.drain_early_messages()),
              (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_FALSE(rig.webrtc.early_buffering());
    ASSERT_TRUE(rig.port->deliver(text("late")));  // no Channel took over: dropped
    EXPECT_TRUE(rig.webrtc.drain_early_messages().empty());
    EXPECT_EQ(rig.webrtc.early_message_count(), 3u);
}

TEST(ChannelIntake, EveryPathReachesTheQueueOnceInArrivalOrder) {
    IntakeRig rig("intake-1");
    ASSERT_TRUE(rig.port->deliver(text("early-1")));
    ASSERT_TRUE(rig.port->deliver(text("early-2")));
    auto intake = std::make_shared<const ChannelIntake>(rig.intake());
    install_on_message_callback(rig.webrtc, intake);
    // Received by the Channel's handler before the hand-over: waits behind the early ones.
    ASSERT_TRUE(rig.port->deliver(text("held")));
    EXPECT_TRUE(drain_queue(*rig.queue).empty());

    EXPECT_EQ(forward_early_messages(rig.webrtc, intake), 3u);
    // A capture that was already under way when the handler was replaced.
    rig.webrtc.early_buffer().capture(text("late capture"));
    ASSERT_TRUE(rig.port->deliver(text("after")));

    EXPECT_EQ(drain_queue(*rig.queue),
              (std::vector<std::string>{"early-1", "early-2", "held", "late capture", "after"}));
    EXPECT_EQ(rig.counted(), 5u);
    EXPECT_EQ(rig.activity->load(), 3);  // the held, late and after messages
    EXPECT_TRUE(forward_early_messages(rig.webrtc, intake) == 0u);
}

TEST(ChannelIntake, MessagesAfterTheChannelEndedAreCountedAndDropped) {
    struct Case {
        const char* name;
        bool clear_slot;  // else the receiving end goes
    };
    for (const Case& c : {Case{"receiver gone", false}, Case{"slot empty", true}}) {
        IntakeRig rig(std::string("ended-") + c.name);
        start_channel_intake(rig.webrtc, rig.intake());
        if (c.clear_slot) {
            rig.slot.clear();
        } else {
            rig.queue.reset();
        }
        ASSERT_TRUE(rig.port->deliver(text("x")));
        ASSERT_TRUE(rig.port->deliver(text("y")));
        EXPECT_EQ(rig.counted(), 2u) << c.name;
        EXPECT_EQ(rig.activity->load(), 2) << c.name;
        if (rig.queue) {
            EXPECT_TRUE(drain_queue(*rig.queue).empty()) << c.name;
        }
    }
}

// Each message names its thread and its place in that thread's sequence.
Bytes numbered(uint32_t thread, uint32_t seq) {
    return Bytes::copy_from(fmt::format("{}:{}", thread, seq));
}

TEST(ChannelIntake, HandOverUnderConcurrentDeliveryLosesAndReordersNothing) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kPerThread = 2000;
    for (int round = 0; round < 20; ++round) {
        IntakeRig rig("concurrent");
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) {
                }
                for (uint32_t i = 0; i < kPerThread; ++i) {
                    rig.port->deliver(numbered(t, i));
                }
            });
        }
        go.store(true);
        // Hand over somewhere in the middle of the stream, at a different point each round.
        while (rig.webrtc.early_message_count() < 100u * static_cast<uint32_t>(round + 1)) {
            std::this_thread::yield();
        }
        start_channel_intake(rig.webrtc, rig.intake());
        for (auto& th : threads) {
            th.join();
        }

        std::vector<uint32_t> next(kThreads, 0);
        size_t total = 0;
        bool in_order = true;
        for (const auto& m : drain_queue(*rig.queue)) {
            uint32_t t = 0, seq = 0;
            ASSERT_EQ(std::sscanf(m.c_str(), "%u:%u", &t, &seq), 2);
            in_order = in_order && seq == next[t];
            next[t] = seq + 1;
            ++total;
        }
        ASSERT_TRUE(in_order) << "round " << round;
        ASSERT_EQ(total, kThreads * kPerThread) << "round " << round;
    }
}

// The process has one logger: log texts are checked in a child process of their own. The
// wrapper's and the intake's records, as "LEVEL target | message".
std::vector<std::string> take_intake_lines(LogCapture& capture) {
    return capture.take_formatted(
        {"velmora_qor_webrtc::webrtc_data_channel", "velmora_qor_webrtc::tube_and_channel_helpers"},
        [](const LogCapture::Line& line) {
            return fmt::format("{} {} | {}", platform::log::level_name(line.level), line.target,
                               line.message);
        });
}

void check_intake_log_lines() {
    LogCapture& capture = LogCapture::get();
    const std::string dc = "velmora_qor_webrtc::webrtc_data_channel | ";
    const std::string helpers = "velmora_qor_webrtc::tube_and_channel_helpers | ";

    // Every case captures three messages and hands them over; then the cases differ.
    const std::vector<std::string> handed_over = {
        "DEBUG " + dc +
            "[EARLY_BUFFER] Captured early message #1 (1 bytes) on channel 'lbl' before handler "
            "ready",
        "DEBUG " + dc +
            "[EARLY_BUFFER] Captured early message #2 (2 bytes) on channel 'lbl' before handler "
            "ready",
        "DEBUG " + dc +
            "[EARLY_BUFFER] Captured early message #3 (3 bytes) on channel 'lbl' before handler "
            "ready",
        "INFO " + dc +
            "[EARLY_BUFFER] Drained 3 early messages from channel 'lbl' (total captured: 3)",
        "DEBUG " + helpers +
            "Channel: Forwarding 3 early-buffered messages to channel (channel_id: c1)",
    };
    const std::string finished =
        "DEBUG " + helpers + "Channel: Finished forwarding early messages (channel_id: c1)";
    const std::string not_forwarded =
        "ERROR " + helpers +
        "Channel: Failed to forward early message to MPSC channel (channel_id: c1)";
    struct Case {
        const char* name;
        bool verbose;
        bool receiver_gone;
        std::vector<std::string> then;  // after the hand-over's lines, with one more message
    };
    const std::vector<Case> cases = {
        {"verbose off", false, false, {finished}},
        {"verbose on",
         true,
         false,
         {finished, "DEBUG " + helpers +
                        "Channel: Received bytes from WebRTC data channel (channel_id: c1, "
                        "bytes_count: 4)"}},
        {"receiver gone",
         false,
         true,
         {not_forwarded, not_forwarded, not_forwarded, finished,
          "DEBUG " + helpers +
              "Channel: Data arrived after channel closed, dropping (channel_id: c1)"}},
    };
    for (const auto& c : cases) {
        set_verbose_logging(c.verbose);
        IntakeRig rig("c1");
        take_intake_lines(capture);
        for (auto m : {"a", "bb", "ccc"}) {
            rig.port->deliver(text(m));
        }
        if (c.receiver_gone) {
            rig.queue.reset();
        }
        start_channel_intake(rig.webrtc, rig.intake());
        rig.port->deliver(text("dddd"));
        std::vector<std::string> expected = handed_over;
        expected.insert(expected.end(), c.then.begin(), c.then.end());
        EXPECT_EQ(take_intake_lines(capture), expected) << c.name;
    }

    // A capture after a plain drain is dropped without a line.
    IntakeRig rig("c2");
    rig.webrtc.drain_early_messages();
    take_intake_lines(capture);
    rig.port->deliver(text("e"));
    EXPECT_TRUE(take_intake_lines(capture).empty());
}

TEST(ChannelIntake, LogLines) {
    test_support::in_child_process([] { check_intake_log_lines(); });
}

// --- Over a real data-channel pair: the send actor on one peer, the intake on the other.

Bytes intake_pattern(size_t size, uint32_t seed) {
    return Bytes::from_vector(test_support::pattern(size, static_cast<uint8_t>(seed)));
}

TEST(ChannelIntakeOverRtc, ActorSendsReachTheIntakeByteExactAndInOrder) {
    REQUIRE_LOOPBACK_ONLY();
    test_support::PeerFixture peers;
    auto& offerer = peers.add();
    auto& answerer = peers.add();
    auto created = offerer.create_channel("tunnel");
    ASSERT_TRUE(created);
    auto sending =
        WebRtcDataChannel::create(make_rtc_data_channel_port(created), SendObserverSlot{});
    ASSERT_TRUE(peers.connect(offerer, answerer, test_support::Signalling::AfterGathering));
    ASSERT_TRUE(answerer.incoming->wait_size(1));
    auto theirs = answerer.incoming->snapshot().front();
    // Built as the tube builds it when the peer's channel arrives: capturing from the start.
    auto receiving =
        WebRtcDataChannel::create(make_rtc_data_channel_port(theirs), SendObserverSlot{});
    ASSERT_EQ(peers.runtime->block_on(
                  sending.wait_for_channel_open(platform::async::Duration::from_secs(10))),
              true);
    auto sender = spawn_send_actor(peers.runtime, sending);
    std::vector<Bytes> expected;
    const auto send = [&](size_t size) {
        Bytes message = intake_pattern(size, static_cast<uint32_t>(expected.size()));
        expected.push_back(message);
        auto sent = peers.runtime->block_on(send_with_backpressure(sender, message));
        ASSERT_TRUE(sent) << sent.error().text;
    };
    for (size_t size : {1, 0, 100, 16384}) {
        send(size);
    }
    ASSERT_TRUE(test_support::wait_until([&] { return receiving.early_message_count() == 4; }));

    IntakeRig rig("rtc-intake");  // only its queue, metrics entry and intake are used
    start_channel_intake(receiving, rig.intake());
    const std::vector<size_t> sizes = {200'000, 65'536, 3, 150'000, 16'375, 7};
    for (int i = 0; i < 40; ++i) {
        send(sizes[static_cast<size_t>(i) % sizes.size()]);
    }

    std::vector<Bytes> received;
    ASSERT_TRUE(test_support::wait_until([&] {
        while (auto m = rig.queue->try_recv()) {
            received.push_back(std::move(*m));
        }
        return received.size() >= expected.size();
    }));
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(received[i], expected[i]) << "message " << i;
    }
    EXPECT_EQ(rig.counted(), expected.size());
    EXPECT_TRUE(peers.runtime->block_on(sending.close()));
}

}  // namespace
}  // namespace velmora_qor_webrtc
