// A tube's data channels: those it opens itself and those the peer opens, the control slot, a
// second channel under a label in use (an outgoing one replaces the entry, an incoming one is
// ignored), the hand-over of what the peer sent early, and the close of a data channel that no
// channel takes over.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmora-qor-webrtc/src/tube/incoming_data_channel.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"
#include "velmora-qor-webrtc/tests/tube_pair_harness.hpp"

namespace tube_test {
namespace {

using namespace std::chrono_literals;
using platform::async::Duration;
using test_support::FakeDataChannel;
using test_support::wait_until;
namespace rtc = platform::rtc;

// Copies the labels while holding the read lock on the data channel map. They come out in the
// map's iteration order, which the tests compare against lists sorted byte by byte.
Task<std::vector<std::string>> labels_of(std::shared_ptr<Tube> tube) {
    auto guard = co_await tube->data_channels.lock.read();
    std::vector<std::string> out;
    for (const auto& [label, dc] : tube->data_channels.value) {
        out.push_back(label);
    }
    co_return out;
}

// Reads the control slot under its own read lock and gives the label of the channel in it, or
// nullopt when the slot is empty.
Task<std::optional<std::string>> control_label(std::shared_ptr<Tube> tube) {
    auto guard = co_await tube->control_channel.lock.read();
    if (!tube->control_channel.value) {
        co_return std::nullopt;
    }
    co_return tube->control_channel.value->label();
}

// ---- Outgoing ----

TEST_F(TubePair, OpeningAChannelNeedsAPeerConnection) {
    REQUIRE_LOOPBACK_ONLY();
    // Two ways to lack a peer connection. One end is made without one. The other has its
    // connection taken out of the slot and closed. Both must fail the same way.
    auto& bare = make({.with_peer_connection = false});
    auto& taken = make();
    (void)run(close_taken_peer_connection(taken.tube->peer_connection.take()));
    for (auto* end : {&bare, &taken}) {
        auto dc = run(end->tube->create_data_channel("control", kTestConfig, "", "v"));
        ASSERT_FALSE(dc.has_value());
        EXPECT_EQ(dc.error(), "No peer connection available");
        // A failed creation leaves nothing behind: no map entry and no control channel.
        EXPECT_TRUE(run(labels_of(end->tube)).empty());
        EXPECT_EQ(run(control_label(end->tube)), std::nullopt);
    }
}

TEST_F(TubePair, OnlyTheExactLabelControlTakesTheControlSlot) {
    REQUIRE_LOOPBACK_ONLY();
    // Only the exact lowercase "control" counts. A case change or a trailing space does not.
    // Because that row is last, every earlier row expects an empty slot.
    const struct {
        const char* label;
        bool control;
    } rows[] = {{"Control", false}, {"control ", false}, {"conv-1", false}, {"control", true}};
    auto& end = make({.server_mode = true});
    for (const auto& row : rows) {
        auto dc = run(end.tube->create_data_channel(row.label, kTestConfig, "", "v"));
        ASSERT_TRUE(dc.has_value()) << dc.error();
        EXPECT_EQ(dc->label(), row.label);
        // The slot is checked after each creation, so a wrong label taking the slot shows up in
        // the row that caused it.
        EXPECT_EQ(run(control_label(end.tube)),
                  row.control ? std::optional<std::string>("control") : std::nullopt)
            << row.label;
    }
    // All four channels keep their own entries, "control" included, in byte order ("Control" sorts
    // first because 'C' is below 'c').
    EXPECT_EQ(run(labels_of(end.tube)),
              (std::vector<std::string>{"Control", "control", "control ", "conv-1"}));
}

TEST_F(TubePair, ASecondOutgoingChannelUnderALabelInUseReplacesTheEntry) {
    REQUIRE_LOOPBACK_ONLY();
    auto& a = make({.server_mode = true});
    auto& b = make();
    auto first = run(a.tube->create_data_channel("control", kTestConfig, "", "v"));
    ASSERT_TRUE(first.has_value()) << first.error();
    // Creating again under "control" gives a second, distinct channel. The map keeps one entry,
    // and both it and the control slot now point at the second channel.
    auto second = run(a.tube->create_data_channel("control", kTestConfig, "", "v"));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(second->data_channel(), first->data_channel());
    EXPECT_EQ(run(labels_of(a.tube)), std::vector<std::string>{"control"});
    EXPECT_EQ(a.tube->data_channels.value.at("control").data_channel(), second->data_channel());
    EXPECT_EQ(a.tube->control_channel.value->data_channel(), second->data_channel());

    // The first one keeps its handlers and tasks: it still opens, as the second does.
    negotiate(a, b);
    ASSERT_TRUE(connected(a));
    for (auto* dc : {&*first, &*second}) {
        auto opened = run(dc->wait_for_channel_open(Duration::from_secs(20)));
        ASSERT_TRUE(opened.has_value() && *opened);
    }
    EXPECT_TRUE(wait_until([&] { return status_of(a) == TubeStatus::Ready; }));
}

TEST_F(TubePair, SettingTheHandlerQueueTwiceClosesTheFirstQueue) {
    REQUIRE_LOOPBACK_ONLY();
    auto& end = make({.with_peer_connection = false});
    // Two separate queues with capacity 4. Setting the second must end the first.
    auto [tx1, rx1] = platform::async::bounded_channel<channel::PythonHandlerMessage>(4);
    auto [tx2, rx2] = platform::async::bounded_channel<channel::PythonHandlerMessage>(4);
    run(end.tube->set_python_handler_tx(std::move(tx1)));
    run(end.tube->set_python_handler_tx(std::move(tx2)));
    // The outer optional is empty on a 5 s timeout. The inner one is empty when the queue has
    // ended with no message.
    auto ended = run(platform::async::timeout(Duration::from_secs(5), rx1.recv()));
    ASSERT_TRUE(ended.has_value()) << "the first queue's receiver is woken";
    EXPECT_FALSE(ended->has_value()) << "and sees the end of its queue";
    ASSERT_TRUE(end.tube->python_handler_tx.value.has_value());
    // A message sent through the tube's sender arrives on the second queue's receiver.
    EXPECT_TRUE(end.tube->python_handler_tx.value->try_send(channel::PythonHandlerMessage{}));
    EXPECT_TRUE(rx2.try_recv().has_value()) << "the second one is the tube's";
    // Setting nullopt clears the sender. This is the third set, which is why the log line below is
    // counted three times.
    run(end.tube->set_python_handler_tx(std::nullopt));
    EXPECT_FALSE(end.tube->python_handler_tx.value.has_value());
    EXPECT_EQ(capture->count(kTubeTarget, "Python handler tx set for tube " + end.tube->id +
                                              " (conversation_id: conv-t)"),
              3u);
}

// ---- Incoming, stopped early: nothing takes the data channel over, so it is closed, except a
// duplicate, which is left as it is ----

TEST_F(TubePair, AnIncomingDataChannelNobodyTakesOverIsClosed) {
    REQUIRE_LOOPBACK_ONLY();
    // Each row stops the incoming data channel callback at a different step. The expected log line
    // is matched with the tube id put in.
    enum class Stop { Duplicate, NoClientVersion, LockTimeout, FailedSetUp };
    const struct {
        const char* name;
        Stop stop;
        std::string line;  // "{}" stands for the tube id
    } rows[] = {
        {"duplicate", Stop::Duplicate,
         "[DATA_CHANNEL_CALLBACK] DUPLICATE - ignoring (already exists or being processed) "
         "(tube_id: {}, conversation_id: conv-t, channel_label: dc)"},
        {"no client version", Stop::NoClientVersion,
         "client_version not set in tube - cannot create channel. This indicates a bug in tube "
         "initialization. (tube_id: {}, conversation_id: conv-t, channel_label: dc)"},
        {"lock time-out", Stop::LockTimeout,
         "[DATA_CHANNEL_CALLBACK] LOCK_TIMEOUT - failed to acquire data_channels write lock "
         "within 10s, possible deadlock (tube_id: {}, conversation_id: conv-t, channel_label: "
         "dc)"},
        {"failed set-up", Stop::FailedSetUp, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The capture is cleared for each row, so has() can only match lines from the current row.
        capture->clear();
        auto& end = make({.with_peer_connection = false});
        auto tube = end.tube;
        // Every row but one gets a client version, so the callback passes that check and stops at
        // its own step.
        if (row.stop != Stop::NoClientVersion) {
            tube->client_version.value = "ms16.5.0";
        }
        auto earlier = std::make_shared<FakeDataChannel>("dc");
        auto earlier_wrapper = WebRtcDataChannel::create(earlier, tube->data_channel_send_observer);
        // For the duplicate row, an open entry already sits under "dc" before the callback runs.
        if (row.stop == Stop::Duplicate) {
            tube->data_channels.value.emplace("dc", earlier_wrapper);
        }
        std::optional<platform::async::RwLock::WriteGuard> held;
        // Holding the map's write lock makes the callback's write lock attempt time out. try_write
        // must succeed because nothing else holds the lock yet.
        if (row.stop == Stop::LockTimeout) {
            held = tube->data_channels.lock.try_write();
            ASSERT_TRUE(held.has_value());
        }
        auto fake = std::make_shared<FakeDataChannel>("dc");
        auto wrapper = WebRtcDataChannel::create(fake, tube->data_channel_send_observer);
        // Settings without a protocol: the channel set-up refuses them.
        DataChannelCallbackContext context{tube, {}, "", kTestConfig, {}};
        run(on_data_channel(context, wrapper, "dc", 1, Duration::from_millis(200)));
        // The lock is released only after the callback has returned. It must be released before
        // labels_of, whose read lock would otherwise wait behind it.
        held.reset();
        const bool left_alone = row.stop == Stop::Duplicate;
        // Every row except the duplicate must close both the fake channel and its wrapper.
        EXPECT_EQ(fake->ready_state() == DataChannelReadyState::Closed, !left_alone);
        EXPECT_EQ(wrapper.is_closing(), !left_alone);
        if (!row.line.empty()) {
            std::string line = row.line;
            // Puts the tube id in place of the first "{}".
            line.replace(line.find("{}"), 2, tube->id);
            EXPECT_TRUE(capture->has(kTubeTarget, line)) << line;
        }
        // The earlier entry of a duplicate stays, open; otherwise no entry is left behind.
        auto labels = run(labels_of(tube));
        // In the duplicate row, the entry that was there before stays open and still points at the
        // earlier wrapper.
        if (row.stop == Stop::Duplicate) {
            EXPECT_EQ(labels, std::vector<std::string>{"dc"});
            EXPECT_EQ(earlier->ready_state(), DataChannelReadyState::Open);
            EXPECT_EQ(tube->data_channels.value.at("dc").data_channel(),
                      earlier_wrapper.data_channel());
        } else {
            EXPECT_TRUE(labels.empty());
        }
        // No row leaves a control channel or any active channel.
        EXPECT_EQ(run(control_label(tube)), std::nullopt);
        EXPECT_FALSE(run(tube->has_active_channels()));
    }
}

// ---- Incoming, over a real pair ----

struct RawPeerChannel {
    // Shared by the test and the channel's callbacks. mu guards pongs, since messages arrive on
    // the stack's thread while the test thread reads them.
    std::shared_ptr<rtc::DataChannel> dc;
    std::mutex mu;
    std::vector<uint32_t> pongs;
};

// A Ping control frame whose data is connection 0 and a sequence number: the channel answers
// each with a Pong that carries the same data.
platform::bytes::Bytes numbered_ping(uint32_t seq, const BufferPool& pool) {
    // The first four bytes are connection 0 and the last four hold seq, big-endian. For example,
    // seq 258 gives 0,0,0,0,0,0,1,2.
    uint8_t data[8] = {
        0, 0, 0, 0, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    return encode_frame(new_control_frame(static_cast<uint16_t>(ControlMessage::Ping), data), pool);
}

std::optional<uint32_t> pong_number(const rtc::DataChannelMessage& m) {
    // conn_no 4, timestamp 8, length 4, then type 2, conn_no 4, number 4, then ';'.
    if (m.data.size() != kFrameOverhead + 10) {
        return std::nullopt;
    }
    const uint8_t* p = m.data.data() + kFrameHeaderLen;
    // The type is two bytes, big-endian, so its high byte must be 0.
    if (p[0] != 0 || p[1] != static_cast<uint8_t>(ControlMessage::Pong)) {
        return std::nullopt;
    }
    // The number sits after the type and connection bytes. For example, bytes 0,0,1,2 give 258.
    return uint32_t(p[6]) << 24 | uint32_t(p[7]) << 16 | uint32_t(p[8]) << 8 | uint32_t(p[9]);
}

TEST_F(TubePair, EarlyMessagesReachTheChannelInArrivalOrder) {
    REQUIRE_LOOPBACK_ONLY();
    auto& a = make({.server_mode = true});
    auto& b = make();
    ASSERT_TRUE(run(a.tube->create_data_channel("control", kTestConfig, "", "v")).has_value());
    // The peer's own channel is opened only after the connection is up, so the tube receives it as
    // an incoming channel.
    negotiate(a, b);
    ASSERT_TRUE(connected(a));

    // A channel of the peer's that sends as soon as it is open, before the tube's channel for it
    // exists: everything waits in the early buffer first.
    constexpr uint32_t kPings = 200;
    // Held by a shared_ptr so the message callback keeps the record alive for as long as the
    // channel can call it.
    auto raw = std::make_shared<RawPeerChannel>();
    auto created = run(create_reliable_data_channel(a.pc()->peer_connection, "early"));
    ASSERT_TRUE(created.has_value()) << created.error().message;
    raw->dc = *created;
    raw->dc->on_message([raw](const rtc::DataChannelMessage& m) {
        if (auto n = pong_number(m)) {
            std::lock_guard lock(raw->mu);
            raw->pongs.push_back(*n);
        }
    });
    // The open callback is stored on the channel itself. Capturing a weak_ptr avoids a reference
    // cycle from the channel to itself.
    std::weak_ptr<rtc::DataChannel> weak = raw->dc;
    raw->dc->on_open([weak] {
        auto pool = BufferPool::create();
        if (auto dc = weak.lock()) {
            // All 200 pings go out inside the open callback, before b's tube has set up its
            // channel for this label, so every ping passes through the early buffer.
            for (uint32_t i = 0; i < kPings; ++i) {
                (void)dc->send_binary(numbered_ping(i, pool));
            }
        }
    });
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(raw->mu);
            return raw->pongs.size() >= kPings;
        },
        20s));
    // Pong numbers must come back as 0 to 199 in order. Any reordering during the hand-over from
    // the early buffer fails the comparison.
    std::vector<uint32_t> expected(kPings);
    for (uint32_t i = 0; i < kPings; ++i) {
        expected[i] = i;
    }
    std::lock_guard lock(raw->mu);
    EXPECT_EQ(raw->pongs, expected);
    // b's tube ends up with both the negotiated control channel and the peer's "early" channel.
    EXPECT_TRUE(run(labels_of(b.tube)) == (std::vector<std::string>{"control", "early"}));
}

TEST_F(TubePair, IncomingControlLabelAndDuplicatesOverARealPair) {
    REQUIRE_LOOPBACK_ONLY();
    auto& a = make({.server_mode = true});
    auto& b = make();
    ASSERT_TRUE(run(a.tube->create_data_channel("Control", kTestConfig, "", "v")).has_value());
    negotiate(a, b);
    ASSERT_TRUE(connected(a));
    // Waits until b's tube has taken in the "Control" channel before checking the control slot.
    ASSERT_TRUE(wait_until([&] { return run(labels_of(b.tube)).size() == 1; }));
    EXPECT_EQ(run(control_label(b.tube)), std::nullopt) << "\"Control\" is not the control channel";

    // A raw channel named exactly "control" from a's side fills b's control slot.
    auto first = run(create_reliable_data_channel(a.pc()->peer_connection, "control"));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(wait_until([&] { return run(control_label(b.tube)) == "control"; }));
    // A second raw channel under the same label reaches b's callback, which logs it as a
    // duplicate.
    auto second = run(create_reliable_data_channel(a.pc()->peer_connection, "control"));
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(wait_until([&] {
        return !capture->containing(kTubeTarget, "[DATA_CHANNEL_CALLBACK] DUPLICATE").empty();
    }));
    // The duplicate is neither closed nor recorded by the tube that ignored it.
    EXPECT_TRUE(wait_until([&] { return (*second)->ready_state() == rtc::ReadyState::Open; }));
    // The pause gives a late close time to happen before both channels are checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ((*second)->ready_state(), rtc::ReadyState::Open);
    EXPECT_EQ((*first)->ready_state(), rtc::ReadyState::Open);
    // The duplicate adds no entry: b still has only the two labels it had before.
    EXPECT_EQ(run(labels_of(b.tube)), (std::vector<std::string>{"Control", "control"}));
    EXPECT_TRUE(wait_until([&] { return status_of(b) == TubeStatus::Ready; }));
}

}  // namespace
}  // namespace tube_test
