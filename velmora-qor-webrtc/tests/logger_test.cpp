/*
 * Tests the channel logger. Python-style numeric levels map to a maximum level filter.
 * init_channel_logger installs a global logger that sends records through a queue to a consumer
 * task spawned on the runtime. Later init calls change only the verbose flag. Each scenario runs
 * in a child process because the global logger can be set once per process. A Sink supplies the
 * consumer spawner, collects what the consumer receives, and polls until enough messages have
 * arrived.
 */
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/task.hpp"
#include "test-support/child_process.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"

using namespace velmora_qor_webrtc;
using platform::log::LevelFilter;
// The logger is installed once per process: every scenario runs in a child process.
using test_support::in_child_process;

namespace {

// Collects what reaches the consumer end of the log queue.
struct Sink {
    // Guards records, since the consumer task pushes from a runtime thread while the test thread
    // reads in messages().
    std::mutex mu;
    std::vector<LogMessage> records;

    // Returns the spawner that init_channel_logger calls with the runtime and the receiving end of
    // the queue. The spawned coroutine holds the Sink by reference, so the Sink must outlive that
    // consumer.
    LogConsumerSpawner spawner() {
        return [this](const RuntimeHandle& rt, platform::async::Receiver<LogMessage> rx) {
            rt->spawn([](Sink& s,
                         platform::async::Receiver<LogMessage> q) -> platform::async::Task<void> {
                // recv yields an empty value once the queue is closed, which ends the loop and the
                // task.
                while (auto m = co_await q.recv()) {
                    std::lock_guard lock(s.mu);
                    s.records.push_back(std::move(*m));
                }
            }(*this, std::move(rx)));
        };
    }
    // Polls up to 200 times at 5 ms (about one second) for at_least records, then returns whatever
    // has arrived. A shortfall therefore shows up as a failed size assertion, not a hang.
    std::vector<std::string> messages(size_t at_least) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(mu);
                if (records.size() >= at_least) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& r : records) {
            out.push_back(r.message);
        }
        return out;
    }
};

}  // namespace

// Only the exact values 10, 20, 30, 40 and 50 map to a named level, with both 40 and 50 giving
// Error. Every other value, whether zero, negative, in between or above 50, falls back to Trace.
TEST(Logger, PythonLevelMapsToMaximumLevel) {
    const std::pair<int32_t, LevelFilter> cases[] = {
        {10, LevelFilter::Debug}, {20, LevelFilter::Info},  {30, LevelFilter::Warn},
        {40, LevelFilter::Error}, {50, LevelFilter::Error}, {0, LevelFilter::Trace},
        {5, LevelFilter::Trace},  {15, LevelFilter::Trace}, {25, LevelFilter::Trace},
        {60, LevelFilter::Trace}, {-10, LevelFilter::Trace}};
    for (auto [py, filter] : cases) {
        EXPECT_EQ(level_filter_from_python(py), filter) << py;
    }
}

TEST(Logger, InfoLevelDoesNotBuildDebugRecordsAndLaterCallsOnlyToggleVerbose) {
    in_child_process([&] {
        Sink sink;
        ASSERT_TRUE(init_channel_logger("t", std::nullopt, 20, sink.spawner()));
        EXPECT_EQ(platform::log::max_level(), LevelFilter::Info);
        // The probe sets this only if the debug macro evaluates its arguments; at Info the macro
        // must skip formatting entirely.
        bool formatted = false;
        auto probe = [&] {
            formatted = true;
            return 1;
        };
        VQ_DEBUG("velmora_qor_webrtc::test", "{}", probe());
        EXPECT_FALSE(formatted);
        VQ_INFO("velmora_qor_webrtc::test", "hello {}", 7);
        auto msgs = sink.messages(1);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0], "hello 7");

        // A second init with verbose true and level 40 succeeds but leaves the maximum level at
        // Info: only the verbose flag changes.
        ASSERT_TRUE(init_channel_logger("t", true, 40, sink.spawner()));
        EXPECT_TRUE(is_verbose_logging());
        EXPECT_EQ(platform::log::max_level(), LevelFilter::Info);
        // Passing nullopt switches verbose off again, so nullopt means false here rather than
        // keeping the current value.
        ASSERT_TRUE(init_channel_logger("t", std::nullopt, 10, sink.spawner()));
        EXPECT_FALSE(is_verbose_logging());
    });
}

TEST(Logger, VerboseDebugInitDumpsTheConfiguration) {
    in_child_process([&] {
        Sink sink;
        ASSERT_TRUE(init_channel_logger("cfg", true, 10, sink.spawner()));
        // Waits for 22 messages: the init line comes first, then the configuration block. The
        // block runs 19 lines from its header to a closing rule of 45 '=' signs.
        auto msgs = sink.messages(22);
        auto head = std::find(msgs.begin(), msgs.end(),
                              "=== Ostrel WebRTC Configuration (Verbose Mode) ===");
        ASSERT_NE(head, msgs.end());
        ASSERT_GE(msgs.end() - head, 19);
        EXPECT_EQ(*(head + 1), "Backend flush timeout: 50ms");
        EXPECT_EQ(*(head + 17), "Include WebRTC logs: false");
        EXPECT_EQ(*(head + 18), std::string(45, '='));
        EXPECT_EQ(msgs.front(), "Channel-based logger initialized for 'cfg' with level Debug");
    });
}

TEST(Logger, VerboseAtInfoLevelDumpsNothing) {
    in_child_process([&] {
        Sink sink;
        // Verbose alone does not dump the configuration: at 20 (Info) the only message is the
        // marker the test logs.
        ASSERT_TRUE(init_channel_logger("cfg", true, 20, sink.spawner()));
        VQ_INFO("velmora_qor_webrtc::test", "marker");
        auto msgs = sink.messages(1);
        EXPECT_EQ(msgs, std::vector<std::string>{"marker"});
    });
}

TEST(Logger, WebrtcLogWarningOnlyWhenWarnPasses) {
    // 40 maps to Error and 30 to Warn. The warning about library logging is expected only when
    // Warn passes the filter, so the sink waits for two messages at 30 and one at 40.
    for (int level : {40, 30}) {
        in_child_process([&] {
            // Set inside the child and before init, so the variable does not reach the parent
            // process or other scenarios.
            setenv("VELMORA_OSTREL_INCLUDE_WEBRTC_LOGS", "1", 1);
            Sink sink;
            ASSERT_TRUE(init_channel_logger("w", std::nullopt, level, sink.spawner()));
            VQ_ERROR("velmora_qor_webrtc::test", "marker");
            auto msgs = sink.messages(level == 30 ? 2 : 1);
            bool warned = false;
            for (auto& m : msgs) {
                warned |= m.find("WebRTC library logging is enabled") != std::string::npos;
            }
            EXPECT_EQ(warned, level == 30);
        });
    }
}

TEST(Logger, AnotherInstalledLoggerFailsTheFirstCallOnly) {
    in_child_process([&] {
        struct Other : platform::log::Logger {
            bool enabled(platform::log::Level, std::string_view) const override { return false; }
            void log(platform::log::Record&&) override {}
            void flush() override {}
        };
        // Static, so the pointer handed to set_logger stays valid for the rest of the child
        // process.
        static Other other;
        ASSERT_TRUE(platform::log::set_logger(&other));
        Sink sink;
        // The first init fails because a logger is already installed. The second call is expected
        // to succeed, so the failure is not remembered.
        auto first = init_channel_logger("x", std::nullopt, 20, sink.spawner());
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().display(),
                  "Failed to set global logger: attempted to set a logger after the logging "
                  "system was already initialized");
        EXPECT_TRUE(init_channel_logger("x", std::nullopt, 20, sink.spawner()));
    });
}

TEST(Logger, LoggingAfterTheConsumerEndedNeitherFailsNorBlocks) {
    in_child_process([&] {
        Sink sink;
        ASSERT_TRUE(init_channel_logger("t", std::nullopt, 20, sink.spawner()));
        // Ends the runtime and with it the consumer task. The loop below checks that 1000 records
        // logged with no reader neither throw nor hang.
        shutdown_runtime_sync();
        for (int i = 0; i < 1000; ++i) {
            VQ_INFO("velmora_qor_webrtc::test", "dropped {}", i);
        }
        // A new runtime restarts the consumer: records flow again.
        get_runtime();
        VQ_INFO("velmora_qor_webrtc::test", "after restart");
        auto msgs = sink.messages(1);
        ASSERT_FALSE(msgs.empty());
        // messages(1) returns as soon as any record is present, so this relies on the restarted
        // consumer delivering 'after restart' as the newest record.
        EXPECT_EQ(msgs.back(), "after restart");
    });
}
