// The watch on a channel's own data channel: driven through a fake stack channel's open, close and
// error events, and once over a real data channel whose peer closes it.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test-support/bytes.hpp"
#include "test-support/peer_harness.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"
#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"
#include "velmora-qor-webrtc/tests/support/test_channel.hpp"

namespace velmora_qor_webrtc::channel {
namespace {

using platform::async::Duration;
using platform::bytes::Bytes;
using test_support::FakeDataChannel;
using test_support::LogCapture;
using test_support::wait_until;

std::string ids(const std::string& id) {
    return "(channel_id: " + id + ", conversation_id: " + id + "-conv";
}
std::string changed(const std::string& id, const std::string& from, const std::string& to) {
    return "Endpoint WebRTC state changed: " + from + " -> " + to + " " + ids(id) + ")";
}
std::string stopped(const std::string& id, const std::string& state) {
    return "Endpoint WebRTC state, stopping state monitoring task. " + ids(id) +
           ", state: " + state + ")";
}
std::string undelivered(const std::string& id, const std::string& kind) {
    return "Failed to send " + kind + " state notification " + ids(id) + ", error: channel closed)";
}

// A server-mode tunnel channel over `webrtc`, whose receive queue's far end stays with it.
std::unique_ptr<Channel> make_channel(RuntimeHandle runtime, WebRtcDataChannel webrtc,
                                      const std::string& id) {
    auto made = test_support::make_test_channel({
        .channel_id = id,
        .conversation_id = id + "-conv",
        .server_mode = true,
        .runtime = std::move(runtime),
        .webrtc = std::move(webrtc),
    });
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? std::move(made->channel) : nullptr;
}

// A Channel over a fake stack channel; the test sets up the monitoring when it is ready for it.
struct Monitored {
    // With a manual clock, only an open event (never a poll of the state) ends an open wait.
    explicit Monitored(std::string id,
                       DataChannelReadyState state = DataChannelReadyState::Connecting,
                       ActiveProtocol protocol = ActiveProtocol::PortForward,
                       std::shared_ptr<platform::async::ManualClock> clock = nullptr) {
        fake = std::make_shared<FakeDataChannel>(id, state);
        channel = make_channel(test_support::rt(),
                               WebRtcDataChannel::create(fake, SendObserverSlot(), clock), id);
        channel->active_protocol = protocol;
    }
    void monitor() {
        EXPECT_TRUE(test_support::rt()->block_on(setup_webrtc_state_monitoring(*channel)));
    }

    std::shared_ptr<FakeDataChannel> fake;
    std::unique_ptr<Channel> channel;
};

class StateMonitoringTest : public test_support::WithRuntime {
  protected:
    void SetUp() override {
        WithRuntime::SetUp();
        logs().clear();
    }
    static LogCapture& logs() { return LogCapture::get(); }

    // The monitor logs its stop just before its queue goes, so a notification right after that
    // line may still be queued: repeats the event until one finds the queue gone.
    static bool until_warned(const std::string& warning, const std::function<void()>& event) {
        const bool warned = wait_until([&] {
            event();
            return logs().wait_for(kProtocolTarget, warning, std::chrono::milliseconds(20));
        });
        return warned && logs().level_of(warning) == platform::log::Level::Warn;
    }
};

TEST_F(StateMonitoringTest, OpenThenCloseIsLoggedAndEndsTheMonitor) {
    Monitored m("oc", DataChannelReadyState::Connecting, ActiveProtocol::PortForward,
                std::make_shared<platform::async::ManualClock>());
    m.monitor();
    EXPECT_EQ(logs().count(kProtocolTarget,
                           "Channel WebRTC state change monitoring set up. " + ids("oc") + ")"),
              1u);
    // The monitoring's open handler replaces the wrapper's: it must wake this wait itself.
    auto waiting = test_support::rt()->spawn(m.channel->webrtc.wait_for_channel_open());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(waiting.is_finished());
    m.channel->state_monitor_flag->store(true);
    m.fake->open();
    EXPECT_TRUE(m.channel->webrtc.is_open()) << "set before the handler returns";
    auto opened = waiting.wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(opened && *opened) << "the open event woke no waiter";
    EXPECT_EQ(**opened, true);
    EXPECT_FALSE(m.channel->state_monitor_flag->load()) << "an open clears the unexpected close";
    ASSERT_TRUE(logs().wait_for(kProtocolTarget, changed("oc", "Connecting", "Open")));

    ASSERT_TRUE(m.channel->receive_queue_sender.is_set());
    ASSERT_TRUE(m.fake->close());
    EXPECT_FALSE(m.channel->receive_queue_sender.is_set()) << "emptied before the handler returns";
    ASSERT_TRUE(logs().wait_for(kProtocolTarget, changed("oc", "Open", "Closed")));
    ASSERT_TRUE(logs().wait_for(kProtocolTarget, stopped("oc", "Closed")));
    EXPECT_FALSE(m.channel->state_monitor_flag->load()) << "a port-forward close is expected";

    // The stack may report a close more than once; once the monitor is gone, that is a warning.
    ASSERT_TRUE(until_warned(undelivered("oc", "close"), [&] { m.fake->close(); }));
    EXPECT_GE(m.channel->monitor_tasks.size(), 3u) << "one kept task per notification";
}

TEST_F(StateMonitoringTest, CloseEndsTheIncomingQueueAndDropsLaterData) {
    Monitored m("in", DataChannelReadyState::Open);
    m.monitor();
    start_channel_intake(m.channel->webrtc, ChannelIntake{"in", m.channel->receive_queue_sender,
                                                          m.channel->buffer_pool, nullptr});
    ASSERT_TRUE(m.fake->deliver(test_support::bytes_of("before")));
    ASSERT_TRUE(m.fake->close());
    ASSERT_TRUE(m.fake->deliver(test_support::bytes_of("after")));

    auto& queue = *m.channel->receive_queue;
    auto first = test_support::rt()->block_on(queue.recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->view(), "before");
    // Every sending end went with the slot, so the run loop's queue ends instead of waiting.
    auto next = test_support::rt()->block_on(queue.recv());
    EXPECT_FALSE(next) << "data after the close reached the run loop";
}

TEST_F(StateMonitoringTest, ErrorEndsTheMonitorAndLaterNotificationsAreWarned) {
    // Open at set-up: the open event that follows is no change.
    Monitored m("er", DataChannelReadyState::Open);
    m.monitor();
    m.fake->open();
    m.fake->raise_error("sctp abort");
    ASSERT_TRUE(logs().wait_for(kProtocolTarget, stopped("er", "Error: sctp abort")));
    EXPECT_TRUE(logs().has(kProtocolTarget, changed("er", "Open", "Error: sctp abort")));
    EXPECT_FALSE(logs().has(kProtocolTarget, changed("er", "Open", "Open")));

    EXPECT_TRUE(until_warned(undelivered("er", "error"), [&] { m.fake->raise_error("again"); }));
    EXPECT_TRUE(until_warned(undelivered("er", "close"), [&] { m.fake->close(); }));
    EXPECT_FALSE(logs().has(kProtocolTarget, stopped("er", "Closed")));
}

TEST_F(StateMonitoringTest, InitialStateIsTheWrapperStateAndIsNeverTested) {
    struct Case {
        DataChannelReadyState state;
        bool wrapper_closing;
        const char* initial;
    };
    const Case cases[] = {
        {DataChannelReadyState::Connecting, false, "Connecting"},
        // Only received texts can stop the monitor, so this one keeps it running.
        {DataChannelReadyState::Closing, false, "Closing"},
        {DataChannelReadyState::Unspecified, false, "Unspecified"},
        {DataChannelReadyState::Open, true, "Closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        logs().clear();
        Monitored m("is", c.state);
        if (c.wrapper_closing) {
            ASSERT_TRUE(test_support::rt()->block_on(m.channel->webrtc.close()));
        }
        m.monitor();
        m.fake->open();
        ASSERT_TRUE(logs().wait_for(kProtocolTarget, changed("is", c.initial, "Open")));
        m.fake->raise_error("late");
        EXPECT_TRUE(logs().wait_for(kProtocolTarget, stopped("is", "Error: late")));
    }
}

TEST_F(StateMonitoringTest, UnexpectedCloseIsFlaggedOnlyForAGuacdChannelStillRunning) {
    struct Case {
        const char* name;
        ActiveProtocol protocol;
        bool exiting;
        bool flag_before;
        bool flag_after;
    };
    const Case cases[] = {
        {"guacd running", ActiveProtocol::Guacd, false, false, true},
        {"guacd stopping", ActiveProtocol::Guacd, true, false, false},
        {"guacd stopping, already flagged", ActiveProtocol::Guacd, true, true, true},
        {"port forward", ActiveProtocol::PortForward, false, false, false},
        {"port forward, already flagged", ActiveProtocol::PortForward, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Monitored m("uc", DataChannelReadyState::Open, c.protocol);
        m.monitor();
        m.channel->close_state.should_exit->store(c.exiting);
        m.channel->state_monitor_flag->store(c.flag_before);
        ASSERT_TRUE(m.fake->close());
        EXPECT_EQ(m.channel->state_monitor_flag->load(), c.flag_after);
    }
}

// The handlers live in the stack's channel, which the wrapper holds: holding the wrapper in turn
// would keep the stack's channel, and all the channel's tasks' state, alive for ever.
TEST_F(StateMonitoringTest, HandlersDoNotKeepTheStackChannelAlive) {
    std::weak_ptr<FakeDataChannel> stack;
    {
        Monitored m("lk");
        m.monitor();
        stack = m.fake;
        m.fake->open();
        ASSERT_TRUE(logs().wait_for(kProtocolTarget, changed("lk", "Connecting", "Open")));
    }
    // The dropped channel's clean-up task holds a copy of the wrapper until it ends.
    EXPECT_TRUE(wait_until([&] { return stack.expired(); }));
}

// The real stack runs an open handler at once when its channel is already open, and tells the
// answering end when the offering end closes the channel.
TEST(StateMonitoringOverRtc, OpenAtRegistrationAndPeerCloseEndTheMonitor) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    logs.clear();
    test_support::PeerFixture fixture;
    test_support::Peer& offerer = fixture.add();
    test_support::Peer& answerer = fixture.add();
    auto mine = offerer.create_channel("mon-rtc");
    ASSERT_TRUE(mine);
    ASSERT_TRUE(fixture.connect(offerer, answerer, test_support::Signalling::AfterGathering));
    ASSERT_TRUE(
        answerer.incoming->wait_for([](const auto& ch) { return ch->label() == "mon-rtc"; }));
    std::shared_ptr<platform::rtc::DataChannel> theirs = answerer.incoming->snapshot().front();
    auto webrtc = WebRtcDataChannel::create(make_rtc_data_channel_port(theirs), SendObserverSlot());
    auto open = fixture.runtime->block_on(webrtc.wait_for_channel_open(Duration::from_secs(10)));
    ASSERT_TRUE(open && *open);

    std::unique_ptr<Channel> channel = make_channel(fixture.runtime, webrtc, "rtc");
    ASSERT_TRUE(channel);
    channel->state_monitor_flag->store(true);
    ASSERT_TRUE(fixture.runtime->block_on(setup_webrtc_state_monitoring(*channel)));
    EXPECT_EQ(channel->monitor_tasks.size(), 1u) << "the open handler did not run at once";
    EXPECT_FALSE(channel->state_monitor_flag->load());

    mine->close();
    ASSERT_TRUE(logs.wait_for(kProtocolTarget, stopped("rtc", "Closed")));
    EXPECT_TRUE(logs.has(kProtocolTarget, changed("rtc", "Open", "Closed")));
    EXPECT_FALSE(logs.has(kProtocolTarget, changed("rtc", "Open", "Open")));
    EXPECT_FALSE(channel->receive_queue_sender.is_set());
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
