// The staged close of a tube against stages that never finish: each stage's bound comes from its
// environment variable (or its default), the sequence still ends within that bound and says which
// stage it gave up on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "test-support/log_capture.hpp"
#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/tests/tube_close_rig.hpp"

// Inside the rig's namespace, whose helpers are then found before any of the same name that
// another test brings in.
namespace tube_close_rig::sequence_test {

using platform::async::Duration;
using test_support::LogCapture;

enum class Stall {
    Nothing,
    ChannelTask,
    CloseConnectionSend,
    DataChannelClose,
    PeerConnection,
    TrackedTasks
};

struct StageBoundCase {
    const char* name;
    const char* variable;
    // None: the variable is unset and the default applies.
    std::optional<std::string> value;
    Duration (*setting)();
    Duration expected_setting;
    Stall stall;
    // Any one of these lines, logged by the tube, names the stage that was given up on.
    std::vector<std::string> expected_lines;
    // The whole close: at least the stalled stage's bound, and not much more.
    double min_secs;
    double max_secs;
};

constexpr double kLoadAllowanceSecs = 1.5;

void PrintTo(const StageBoundCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<StageBoundCase>& stage_bound_cases() {
    static const std::vector<StageBoundCase> cases = {
        {"GraceFromEnv",
         "VELMORA_OSTREL_CHANNEL_SHUTDOWN_GRACE_MS",
         "30",
         channel_shutdown_grace,
         Duration::from_millis(30),
         Stall::Nothing,
         {"Tube tb: Signaling 1 channels to shut down (conversation_id: cv, after 30ms grace "
          "period)"},
         0.0,
         2.0},
        {"GraceDefault",
         "VELMORA_OSTREL_CHANNEL_SHUTDOWN_GRACE_MS",
         std::nullopt,
         channel_shutdown_grace,
         Duration::from_millis(100),
         Stall::Nothing,
         {"Tube tb: Signaling 1 channels to shut down (conversation_id: cv, after 100ms grace "
          "period)"},
         0.1,
         2.0},
        {"ChannelTasksFromEnv",
         "VELMORA_OSTREL_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS",
         "1",
         channel_task_completion_timeout,
         Duration::from_secs(1),
         Stall::ChannelTask,
         {"Tube tb: Channel task completion max iterations reached (11) - 1 channels still "
          "active (conversation_id: cv, buffers may leak)",
          // Polls slowed down by a loaded machine reach the time limit first.
          "Tube tb: Channel task completion timeout after 1s - 1 channels still active "
          "(conversation_id: cv, buffers may leak)"},
         1.0,
         3.0},
        {"ChannelTasksDefault",
         "VELMORA_OSTREL_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS",
         std::nullopt,
         channel_task_completion_timeout,
         Duration::from_secs(2),
         Stall::ChannelTask,
         {"Tube tb: Channel task completion max iterations reached (21) - 1 channels still "
          "active (conversation_id: cv, buffers may leak)",
          // Polls slowed down by a loaded machine reach the time limit first.
          "Tube tb: Channel task completion timeout after 2s - 1 channels still active "
          "(conversation_id: cv, buffers may leak)"},
         2.0,
         4.0},
        {"CloseConnectionSendFromEnv",
         "VELMORA_OSTREL_DATA_CHANNEL_CLOSE_TIMEOUT_SECS",
         "1",
         data_channel_close_timeout,
         Duration::from_secs(1),
         Stall::CloseConnectionSend,
         {"CloseConnection to channel dc still in flight after 1s (tube_id: tb, "
          "conversation_id: cv) - continuing close"},
         1.0,
         3.5},
        {"CloseConnectionSendDefault",
         "VELMORA_OSTREL_DATA_CHANNEL_CLOSE_TIMEOUT_SECS",
         std::nullopt,
         data_channel_close_timeout,
         Duration::from_secs(3),
         Stall::CloseConnectionSend,
         {"CloseConnection to channel dc still in flight after 3s (tube_id: tb, "
          "conversation_id: cv) - continuing close"},
         3.0,
         5.5},
        {"DataChannelCloseFromEnv",
         "VELMORA_OSTREL_DATA_CHANNEL_CLOSE_TIMEOUT_SECS",
         "1",
         data_channel_close_timeout,
         Duration::from_secs(1),
         Stall::DataChannelClose,
         {"Timeout closing data channel dc for tube tb (conversation_id: cv) after 1s"},
         1.0,
         3.0},
        {"DataChannelCloseDefault",
         "VELMORA_OSTREL_DATA_CHANNEL_CLOSE_TIMEOUT_SECS",
         std::nullopt,
         data_channel_close_timeout,
         Duration::from_secs(3),
         Stall::DataChannelClose,
         {"Timeout closing data channel dc for tube tb (conversation_id: cv) after 3s"},
         3.0,
         5.0},
        // The connection's own close has the same bound and may give up a moment earlier.
        {"PeerConnectionFromEnv",
         "VELMORA_OSTREL_PEER_CONNECTION_CLOSE_TIMEOUT_SECS",
         "1",
         peer_connection_close_timeout,
         Duration::from_secs(1),
         Stall::PeerConnection,
         {"Peer connection close for tube tb still in flight after 1s (conversation_id: cv) - "
          "left running to completion, continuing teardown",
          "Peer connection close reported an error for tube tb after *(conversation_id: cv): "
          "Peer connection close operation timed out for tube tb - continuing teardown"},
         1.0,
         3.0},
        {"PeerConnectionDefault",
         "VELMORA_OSTREL_PEER_CONNECTION_CLOSE_TIMEOUT_SECS",
         std::nullopt,
         peer_connection_close_timeout,
         Duration::from_secs(5),
         Stall::PeerConnection,
         {"Peer connection close for tube tb still in flight after 5s (conversation_id: cv) - "
          "left running to completion, continuing teardown",
          "Peer connection close reported an error for tube tb after *(conversation_id: cv): "
          "Peer connection close operation timed out for tube tb - continuing teardown"},
         5.0,
         7.5},
        {"TrackedTasksFromEnv",
         "VELMORA_OSTREL_SPAWNED_TASK_COMPLETION_TIMEOUT_SECS",
         "1",
         spawned_task_completion_timeout,
         Duration::from_secs(1),
         Stall::TrackedTasks,
         {"Tube tb: Spawned task completion timeout after 1s - *(conversation_id: cv)"},
         1.0,
         2.5},
        {"TrackedTasksDefault",
         "VELMORA_OSTREL_SPAWNED_TASK_COMPLETION_TIMEOUT_SECS",
         std::nullopt,
         spawned_task_completion_timeout,
         Duration::from_secs(2),
         Stall::TrackedTasks,
         {"Tube tb: Spawned task completion timeout after 2s - *(conversation_id: cv)"},
         2.0,
         3.5},
    };
    return cases;
}

// `pattern` with "*" standing for any run of characters (at most one "*").
bool matches(const std::string& line, const std::string& pattern) {
    auto star = pattern.find('*');
    if (star == std::string::npos) {
        return line == pattern;
    }
    const std::string head = pattern.substr(0, star);
    const std::string tail = pattern.substr(star + 1);
    return line.size() >= head.size() + tail.size() && line.starts_with(head) &&
           line.ends_with(tail);
}

bool logged_any(const std::vector<std::string>& patterns) {
    for (const auto& line : LogCapture::get().messages(kTubeTarget)) {
        for (const auto& pattern : patterns) {
            if (matches(line, pattern)) {
                return true;
            }
        }
    }
    return false;
}

class StageBoundTest : public ::testing::TestWithParam<StageBoundCase> {
  protected:
    void SetUp() override { LogCapture::get(); }
    void TearDown() override {
        // Held stack calls end before the runtime does.
        feeding_ = false;
        if (feeder_.joinable()) {
            feeder_.join();
        }
        if (port_) {
            port_->release();
        }
        hold_.release();
        if (pc_) {
            (void)run(close_peer_connection(*pc_));
        }
    }

    std::shared_ptr<GatedPort> port_;
    std::shared_ptr<WebRtcPeerConnection> pc_;
    ContextHold hold_;
    std::thread feeder_;
    std::atomic<bool> feeding_{true};
};

TEST_P(StageBoundTest, TheCloseEndsWithinTheStalledStagesBound) {
    const StageBoundCase& c = GetParam();
    if (c.stall == Stall::PeerConnection) {
        REQUIRE_LOOPBACK_ONLY();
    }
    EnvOverride env(c.variable, c.value);
    EXPECT_EQ(c.setting(), c.expected_setting);

    auto tube = Tube::create(false, "cv", std::nullopt, "tb", Capabilities::NONE);
    port_ = std::make_shared<GatedPort>("dc");
    add_data_channel(*tube, "dc", wrap(port_));
    switch (c.stall) {
        case Stall::Nothing:
            register_channel(*tube, "dc");
            deregister_metadata(*tube, "dc");
            break;
        case Stall::ChannelTask:
            // A channel whose task never ends, on a data channel that stays open.
            register_channel(*tube, "dc");
            break;
        case Stall::CloseConnectionSend:
            register_channel(*tube, "dc");
            deregister_metadata(*tube, "dc");
            port_->hold_sends();
            break;
        case Stall::DataChannelClose:
            port_->hold_closes();
            break;
        case Stall::PeerConnection:
            pc_ = make_peer_connection("tb", "cv");
            ASSERT_TRUE(pc_);
            tube->peer_connection.store(pc_);
            hold_.hold(*pc_);
            break;
        case Stall::TrackedTasks:
            // Tasks that keep ending: the wait never sees a quiet period.
            feeder_ = std::thread([this, tx = tube->task_report_tx] {
                while (feeding_) {
                    (void)tx.send(std::monostate{});
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            break;
    }

    const Seconds took = timed([&] { run(tube->close(CloseConnectionReason::Normal)); });

    EXPECT_TRUE(logged_any(c.expected_lines)) << "expected: " << c.expected_lines.front();
    EXPECT_TRUE(
        logged_any({"Tube tb close() completed successfully (conversation_id: cv, total "
                    "time: *)"}));
    EXPECT_GE(took.count(), c.min_secs);
    // A loaded machine stretches the fixed pauses around the stalled stage, never the stage.
    EXPECT_LE(took.count(), c.max_secs + kLoadAllowanceSecs);
    // Whatever stalled, the tube lets go of its data channels and its peer connection.
    {
        auto held = tube->data_channels.lock.try_read();
        ASSERT_TRUE(held);
        EXPECT_TRUE(tube->data_channels.value.empty());
    }
    EXPECT_FALSE(tube->peer_connection.load());
    if (c.stall == Stall::CloseConnectionSend) {
        EXPECT_EQ(port_->held_calls(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, StageBoundTest, ::testing::ValuesIn(stage_bound_cases()),
                         [](const ::testing::TestParamInfo<StageBoundCase>& info) {
                             return std::string(info.param.name);
                         });

// Each channel is told the close's reason before it is told to stop, whatever its cell held;
// every send is attempted although the first fails, and a channel that is already gone from the
// map is skipped.
TEST(TubeCloseSequence, ReasonsAreOverwrittenAndEverySendIsAttempted) {
    auto& logs = LogCapture::get();
    auto tube = Tube::create(false, std::nullopt, std::nullopt, "tube-sends", Capabilities::NONE);
    auto failing = std::make_shared<GatedPort>("a-first");
    auto working = std::make_shared<GatedPort>("b-second");
    failing->fail_next_sends(1, "wire cut");
    add_data_channel(*tube, "a-first", wrap(failing));
    add_data_channel(*tube, "b-second", wrap(working));
    RegisteredChannel first = register_channel(*tube, "a-first");
    RegisteredChannel second = register_channel(*tube, "b-second");
    deregister_metadata(*tube, "a-first");
    deregister_metadata(*tube, "b-second");
    {
        auto held = first.reason.try_lock();
        ASSERT_TRUE(held);
        **held = CloseConnectionReason::Error;
    }

    run(tube->close(CloseConnectionReason::Timeout));

    for (const RegisteredChannel& channel : {first, second}) {
        auto held = channel.reason.try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(**held, CloseConnectionReason::Timeout);
        auto shutdown = channel.shutdown;
        EXPECT_TRUE(shutdown.has_permit());
    }
    EXPECT_EQ(failing->send_calls(), 1u);
    EXPECT_TRUE(logs.has(kTubeTarget,
                         "Failed to send CloseConnection to channel a-first (tube_id: tube-sends, "
                         "conversation_id: -): Failed to send data: wire cut"));
    EXPECT_TRUE(logs.has(kTubeTarget,
                         "Sent CloseConnection(conn 0, Timeout) to channel b-second (tube_id: "
                         "tube-sends, conversation_id: -)"));
    EXPECT_EQ(working->sent().size(), 1u);
    EXPECT_FALSE(logs.containing(kTubeTarget,
                                 "Tube tube-sends: Data channel close results: 2 succeeded, 0 "
                                 "failed/timeout (conversation_id: -, ")
                     .empty());
}

// A tube with no channels skips the notifications and the sends, finds nothing to close, and a
// second close of the same tube finds it empty.
TEST(TubeCloseSequence, AnEmptyTubeAndASecondCloseOnlyLog) {
    auto& logs = LogCapture::get();
    auto tube = Tube::create(false, "conv-empty", std::nullopt, "tube-empty", Capabilities::NONE);
    const Seconds took = timed([&] { run(tube->close(std::nullopt)); });
    run(tube->close(std::nullopt));

    EXPECT_EQ(logs.count(kTubeTarget,
                         "Tube tube-empty explicit close starting (conversation_id: conv-empty, "
                         "reason: AdminClosed)"),
              2u);
    EXPECT_TRUE(logs.containing(kTubeTarget, "Signaling").empty());
    EXPECT_TRUE(logs.containing(kTubeTarget, "CloseConnection").empty());
    EXPECT_EQ(logs.containing(kTubeTarget,
                              "Tube tube-empty: No data channels to close "
                              "(conversation_id: conv-empty, ")
                  .size(),
              2u);
    EXPECT_EQ(logs.containing(kTubeTarget,
                              "Peer connection already closed for tube tube-empty "
                              "(conversation_id: conv-empty, ")
                  .size(),
              2u);
    EXPECT_TRUE(logs.has(kTubeTarget,
                         "Tube tube-empty: No spawned task messages after 500ms, assuming no "
                         "tasks or early completion (conversation_id: conv-empty)"));
    // The tracked-task wait's 500 ms is the longest part.
    EXPECT_GE(took.count(), 0.5);
    EXPECT_LT(took.count(), 2.0);
}

// Data channels that have all closed end the channel-task wait at once; tasks that reported
// before the close are counted.
TEST(TubeCloseSequence, ClosedDataChannelsEndTheWaitAndReportsAreCounted) {
    auto& logs = LogCapture::get();
    auto tube = Tube::create(false, "conv-c", std::nullopt, "tube-c", Capabilities::NONE);
    auto port = std::make_shared<GatedPort>("closed-dc", DataChannelReadyState::Closed);
    add_data_channel(*tube, "closed-dc", wrap(port));
    register_channel(*tube, "closed-dc");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tube->task_report_tx.send(std::monostate{}));
    }
    const Seconds took = timed([&] { run(tube->close(CloseConnectionReason::Normal)); });

    EXPECT_FALSE(logs.containing(kTubeTarget,
                                 "Tube tube-c: All data channels closed, proceeding without "
                                 "waiting for 1 channel tasks (conversation_id: conv-c, ")
                     .empty());
    EXPECT_FALSE(
        logs.containing(kTubeTarget, "Tube tube-c: No spawned task messages for ").empty());
    EXPECT_FALSE(logs.containing(kTubeTarget,
                                 "Tube tube-c: 3 spawned tasks completed "
                                 "(conversation_id: conv-c, ")
                     .empty());
    EXPECT_LT(took.count(), 1.9);  // the channel-task wait alone would take 2 s
}

// A keep-alive task in the tube's slot is stopped at the start of the close.
TEST(TubeCloseSequence, TheKeepaliveTaskIsAborted) {
    auto& logs = LogCapture::get();
    auto tube = Tube::create(false, std::nullopt, std::nullopt, "tube-ka", Capabilities::NONE);
    auto keepalive = get_runtime()->spawn(platform::async::sleep(Duration::from_secs(60)));
    {
        auto held = tube->keepalive_task.lock.try_lock();
        ASSERT_TRUE(held);
        tube->keepalive_task.value = keepalive;
    }
    run(tube->close(std::nullopt));
    EXPECT_TRUE(test_support::wait_until([&] { return keepalive.is_finished(); }));
    EXPECT_FALSE(tube->keepalive_task.value.has_value());
    EXPECT_FALSE(logs.containing(kTubeTarget,
                                 "Keepalive task stopped for tube tube-ka "
                                 "(conversation_id: -, ")
                     .empty());
}

// Before an ICE restart every channel is marked ConnectionLost unless it already holds a reason
// of the error class, which is what it should report if it ends.
TEST(TubeCloseSequence, MarkingConnectionLostKeepsOnlyErrorClassReasons) {
    auto& logs = LogCapture::get();
    auto tube = Tube::create(false, "conv-mark", std::nullopt, "tube-mark", Capabilities::NONE);
    std::map<std::string, std::pair<RegisteredChannel, std::optional<CloseConnectionReason>>> cells;
    const std::set<uint16_t> kept = {1, 13, 14, 17, 18, 19, 21};
    for (uint16_t code = 0; code <= 23; ++code) {
        if (code == 3) {
            continue;
        }
        const std::string name = fmt::format("ch-{:02}", code);
        RegisteredChannel channel = register_channel(*tube, name);
        const auto reason = close_reason_from_code(code);
        ASSERT_EQ(to_code(reason), code);
        {
            auto held = channel.reason.try_lock();
            ASSERT_TRUE(held);
            **held = reason;
        }
        cells.emplace(name, std::make_pair(channel, reason));
    }
    cells.emplace("ch-empty", std::make_pair(register_channel(*tube, "ch-empty"), std::nullopt));

    run(tube->mark_channels_connection_lost());

    for (const auto& [name, entry] : cells) {
        auto held = entry.first.reason.try_lock();
        ASSERT_TRUE(held);
        const bool keep = entry.second && kept.contains(to_code(*entry.second));
        EXPECT_EQ(**held, keep ? entry.second : CloseConnectionReason::ConnectionLost) << name;
        EXPECT_EQ(logs.has(kTubeTarget, fmt::format("Tube tube-mark: marked channel {} "
                                                    "ConnectionLost for ICE restart "
                                                    "(conversation_id: conv-mark)",
                                                    name)),
                  !keep)
            << name;
    }
}

}  // namespace tube_close_rig::sequence_test
