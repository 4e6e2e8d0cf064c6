// The close of a tube whose peer connection is connected to a real peer on loopback: the order in
// which its channel, the peer and the data channel learn of it, the reason byte on the wire, and
// nothing left behind afterwards (no task, no descriptor, so no socket or port).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "test-support/log_capture.hpp"
#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/tests/tube_close_rig.hpp"

// Inside the rig's namespace, whose helpers are then found before any of the same name that
// another test brings in.
namespace tube_close_rig::real_test {

using platform::async::Duration;
using platform::async::Task;
using test_support::LogCapture;
using Events = test_support::Mailbox<std::string>;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A message as the peer reads it off the wire: one frame, and in it one control message.
std::string frame_text(const platform::bytes::Bytes& bytes) {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    if (n < 17 + 7) {
        return fmt::format("short message of {} bytes", n);
    }
    const uint32_t len = be32(p + 12);
    if (n != 16 + size_t{len} + 1 || p[n - 1] != ';') {
        return "malformed frame";
    }
    const uint8_t* payload = p + 16;
    const unsigned type = (unsigned{payload[0]} << 8) | payload[1];
    return fmt::format("frame conn={} type={} target={} reason={} len={}", be32(p), type,
                       be32(payload + 2), payload[6], len);
}

// Stands in for the channel's run task: waits for the shutdown, reads the reason its cell holds
// then, and leaves the tube as a finished channel does.
Task<void> channel_stand_in(RegisteredChannel channel, WebRtcDataChannel data_channel,
                            std::shared_ptr<Tube> tube, std::shared_ptr<Events> events) {
    co_await channel.shutdown.notified();
    int code = -1;
    {
        auto held = co_await channel.reason.lock();
        if (*held) {
            code = to_code(**held);
        }
    }
    events->push(fmt::format("channel told to stop: reason={} data channel={}", code,
                             to_string(data_channel.ready_state())));
    // A channel takes a moment to wind down; the close waits for it.
    co_await platform::async::sleep(Duration::from_millis(250));
    auto held = co_await tube->channel_metadata.lock.write();
    tube->channel_metadata.value.erase(data_channel.label());
}

struct RealCloseCase {
    const char* name;
    std::optional<CloseConnectionReason> reason;
    int code;
};

void PrintTo(const RealCloseCase& c, std::ostream* os) {
    *os << c.name;
}

class RealCloseTest : public ::testing::TestWithParam<RealCloseCase> {
  protected:
    // One tube and its peer, connected, closed by the tube's close, then the peer closed too.
    void one_round(const std::string& tube_id) {
        const RealCloseCase& c = GetParam();
        auto tube =
            Tube::create(false, "conv-" + tube_id, std::nullopt, tube_id, Capabilities::NONE);
        auto a = make_peer_connection(tube_id, "conv-" + tube_id);
        auto b = make_peer_connection(tube_id + "-peer", std::nullopt);
        ASSERT_TRUE(a && b);
        auto events = std::make_shared<Events>();
        b->peer_connection->on_data_channel(
            [events](std::shared_ptr<platform::rtc::DataChannel> ch) {
                ch->on_message([events](const platform::rtc::DataChannelMessage& m) {
                    events->push(frame_text(m.data));
                });
                ch->on_close([events] { events->push("peer saw the data channel close"); });
            });
        auto created = run(create_reliable_data_channel(a->peer_connection, "chan-1"));
        ASSERT_TRUE(created);
        WebRtcDataChannel dc = wrap(make_rtc_data_channel_port(*created));
        created->reset();
        ASSERT_TRUE(negotiate(a, b));
        auto opened = run(dc.wait_for_channel_open(Duration::from_secs(10)));
        ASSERT_TRUE(opened && *opened);

        tube->peer_connection.store(a);
        add_data_channel(*tube, "chan-1", dc);
        RegisteredChannel channel = register_channel(*tube, "chan-1");
        auto stand_in = get_runtime()->spawn(channel_stand_in(channel, dc, tube, events));

        run(tube->close(c.reason));

        ASSERT_TRUE(events->wait_size(3, std::chrono::seconds(10)));
        const std::vector<std::string> expected = {
            fmt::format("channel told to stop: reason={} data channel=Open", c.code),
            fmt::format("frame conn=0 type=102 target=0 reason={} len=7", c.code),
            "peer saw the data channel close",
        };
        EXPECT_EQ(events->snapshot(), expected);
        EXPECT_TRUE(stand_in.is_finished());
        EXPECT_FALSE(tube->peer_connection.load());
        EXPECT_TRUE(a->close_started->load());
        EXPECT_EQ(a->peer_connection->connection_state(),
                  platform::rtc::PeerConnectionState::Closed);
        auto& logs = LogCapture::get();
        EXPECT_FALSE(logs.containing(kTubeTarget, fmt::format("Tube {}: All 1 channel tasks "
                                                              "completed and buffers released",
                                                              tube_id))
                         .empty());
        EXPECT_FALSE(logs.containing(kTubeTarget,
                                     fmt::format("Tube {} closed successfully (conversation_id: "
                                                 "conv-{}, peer connection closed, TURN "
                                                 "allocation released, total time: ",
                                                 tube_id, tube_id))
                         .empty());
        EXPECT_FALSE(logs.containing(kTubeTarget, fmt::format("Tube {}: Data channel close "
                                                              "results: 1 succeeded, 0 "
                                                              "failed/timeout",
                                                              tube_id))
                         .empty());
        (void)run(close_peer_connection(*b));
    }
};

TEST_P(RealCloseTest, TheChannelThenThePeerThenTheDataChannelAndNothingIsLeft) {
    REQUIRE_LOOPBACK_ONLY();
    LogCapture::get();
    // What lives for the whole process (the runtime, the collector's tasks, the stack's shared
    // parts) comes into being in the first round; the second must leave exactly that behind.
    ASSERT_NO_FATAL_FAILURE(one_round("real-warm"));
    ASSERT_TRUE(test_support::wait_until([] { return get_runtime()->live_tasks() > 0; }));
    // Settled: the counts stop falling once the first round's leftovers have gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t fds = open_descriptors();
    const size_t tasks = get_runtime()->live_tasks();

    ASSERT_NO_FATAL_FAILURE(one_round("real-close"));

    EXPECT_TRUE(test_support::wait_until(
        [&] { return open_descriptors() <= fds && get_runtime()->live_tasks() <= tasks; },
        std::chrono::seconds(10)))
        << "descriptors " << open_descriptors() << " (before " << fds << "), tasks "
        << get_runtime()->live_tasks() << " (before " << tasks << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RealCloseTest,
    ::testing::Values(RealCloseCase{"Timeout", CloseConnectionReason::Timeout, 2},
                      RealCloseCase{"NoReasonIsAdminClosed", std::nullopt, 12}),
    [](const ::testing::TestParamInfo<RealCloseCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace tube_close_rig::real_test
