// What the router hears of a tube's data channels, against the loopback stand-in router: the open
// report (and the Ready status it comes with) and the close report, row by row.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube/data_channel_reports.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"

namespace velmora_qor_webrtc {
namespace {

using namespace std::chrono_literals;
using platform::async::Duration;
using platform::async::Task;
using router_test::json;
using router_test::kStatePath;
using router_test::StandInRouter;
using test_support::FakeDataChannel;
using test_support::LogCapture;
using test_support::wait_until;

// Picks the VLT config string a row hands to the report: config() turns Device into the new
// device's config, TestPrefix into kTestModeMarker followed by "_anything", MarkerAlone into the
// bare marker, and Empty into an empty string.
enum class Config { Device, TestPrefix, MarkerAlone, Empty };

class TubeReports : public ::testing::Test {
  protected:
    void SetUp() override {
        capture = &LogCapture::get();
        router = &StandInRouter::get();
        // Stops the test at once if the shared HTTP client is missing, before any runtime or
        // device is set up.
        ASSERT_TRUE(platform::http::shared_client().has_value());
        runtime = get_runtime();
        device = router->new_device().config();
        router->server().reset();
    }
    void TearDown() override {
        // Drops the tubes first, then this handle to the runtime, and only then shuts the runtime
        // down synchronously.
        tubes.clear();
        runtime.reset();
        shutdown_runtime_sync();
    }

    template <class T>
    T run(Task<T> task) {
        // Blocks the calling thread until the task finishes on the fixture's runtime, and returns
        // its value.
        return runtime->block_on(std::move(task));
    }

    // Creates a tube for conversation "conv-r", which the expected log lines name, and forces its
    // status to the one given. A reference is kept in tubes, so the tube outlives the row that
    // made it.
    std::shared_ptr<Tube> make_tube(bool server_mode, TubeStatus status = TubeStatus::Connecting) {
        auto tube =
            Tube::create(server_mode, "conv-r", std::nullopt, std::nullopt, Capabilities::NONE);
        tube->status->value = status;
        tubes.push_back(tube);
        return tube;
    }

    std::string config(Config c) const {
        switch (c) {
            case Config::Device:
                return device;
            case Config::TestPrefix:
                return std::string(kTestModeMarker) + "_anything";
            case Config::MarkerAlone:
                return std::string(kTestModeMarker);
            case Config::Empty:
                break;
        }
        return "";
    }

    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const auto& r : router->requests_to(kStatePath)) {
            out.push_back(r.at("body").get<std::string>());
        }
        return out;
    }

    // True once the tube's open task has ended (its watcher reports every end).
    bool open_task_ended(Tube& tube, Duration limit = Duration::from_secs(10)) {
        // Waits for one message on the tube's task report channel. got is empty when the limit
        // passes first, and the result is true only when a message came in time and its value is
        // true.
        auto& rx = *tube.task_report_rx.value;
        auto got = run(platform::async::timeout(limit, rx.recv()));
        return got && *got;
    }

    LogCapture* capture = nullptr;
    StandInRouter* router = nullptr;
    RuntimeHandle runtime;
    std::string device;
    std::vector<std::shared_ptr<Tube>> tubes;
};

// Error text of a report made with an empty config; the open report returns it behind a prefix,
// and the close report returns it as it is.
const std::string kEmptyConfigError =
    "VRouter Error: VLT config is empty and not in test mode. Cannot post connection state.";

// Calls report_connection_open or report_connection_close once per row, then checks the returned
// result, the exact request bodies and the tube's TEST MODE line. Server mode sends and logs
// nothing. A config starting with the marker logs the skip line and sends nothing, the bare marker
// sends nothing and logs no such line, and an empty config fails.
TEST_F(TubeReports, EachReportSendsWhatTheTableSays) {
    const struct {
        const char* name;
        bool server_mode;
        Config config;
        std::string token;
        bool open;
        std::string body;   // "" when nothing reaches the router
        std::string error;  // "" for success
        bool test_line;     // the tube's own TEST MODE line
    } rows[] = {
        {"server mode open", true, Config::Device, "cb-1", true, "", "", false},
        {"server mode close", true, Config::Device, "cb-1", false, "", "", false},
        {"open", false, Config::Device, "cb-1", true,
         R"({"token":"cb-1","type":"connection_open"})", "", false},
        {"close", false, Config::Device, "cb-1", false,
         R"({"terminated":true,"token":"cb-1","type":"connection_close"})", "", false},
        {"open without token", false, Config::Device, "", true,
         R"({"token":"","type":"connection_open"})", "", false},
        {"close without token", false, Config::Device, "", false,
         R"({"terminated":true,"token":"","type":"connection_close"})", "", false},
        {"test prefix open", false, Config::TestPrefix, "t", true, "", "", true},
        {"test prefix close", false, Config::TestPrefix, "t", false, "", "", true},
        {"marker alone open", false, Config::MarkerAlone, "t", true, "", "", false},
        {"empty config open", false, Config::Empty, "t", true, "",
         "Failed to send connection open callback: " + kEmptyConfigError, false},
        {"empty config close", false, Config::Empty, "t", false, "", kEmptyConfigError, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with no recorded requests and no captured log lines, so the checks below
        // see only this row's work.
        router->server().reset();
        capture->clear();
        auto tube = make_tube(row.server_mode);
        const std::string vlt = config(row.config);
        auto result = row.open ? run(report_connection_open(tube, vlt, row.token, "ms16.5.0"))
                               : run(report_connection_close(tube, vlt, row.token, "ms16.5.0"));
        if (row.error.empty()) {
            // The streamed error() is only evaluated when the expectation fails, so it is never
            // reached on a success.
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), row.error);
        }
        const auto sent = bodies();
        if (row.body.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            // Exactly one request per report: a second body fails the row.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], row.body);
        }
        const std::string kind = row.open ? "open" : "close";
        // Built from the row's kind, its config and the tube's id. The test prefix open row, for
        // example, expects "TEST MODE: Skipping report_connection_open for vlt_config:
        // <marker>_anything (tube_id: <id>, conversation_id: conv-r)".
        const std::string test_line = "TEST MODE: Skipping report_connection_" + kind +
                                      " for vlt_config: " + vlt + " (tube_id: " + tube->id +
                                      ", conversation_id: conv-r)";
        // Compared to the flag rather than only checked when the flag is set, so rows with false
        // also prove the line is absent.
        EXPECT_EQ(capture->has(kTubeTarget, test_line), row.test_line);
        // Server mode must leave no line of any kind under the tube's target, not just no skip
        // line.
        if (row.server_mode) {
            EXPECT_TRUE(capture->messages(kTubeTarget).empty()) << "server mode writes no line";
        }
    }
}

// Opens a fake data channel on tubes in each status and checks the status afterward and which
// bodies reached the router. A client tube in Initializing, Connecting, Active or Ready becomes
// Ready and reports the open. A server tube becomes Ready without a report. Failed, Closing,
// Closed and Disconnected keep their status and send nothing. Every client row then reports the
// close.
TEST_F(TubeReports, OpenMakesTheTubeReadyOnlyFromALiveStatus) {
    using S = TubeStatus;
    const struct {
        S before;
        bool server_mode;
        S after;
        bool open_report;
    } rows[] = {
        {S::Initializing, false, S::Ready, true},
        {S::Connecting, false, S::Ready, true},
        {S::Active, false, S::Ready, true},
        {S::Ready, false, S::Ready, true},
        {S::Connecting, true, S::Ready, false},
        {S::Failed, false, S::Failed, false},
        {S::Closing, false, S::Closing, false},
        {S::Closed, false, S::Closed, false},
        {S::Disconnected, false, S::Disconnected, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(tube_status_name(row.before)) +
                     (row.server_mode ? " server" : " client"));
        router->server().reset();
        auto tube = make_tube(row.server_mode, row.before);
        // The fake starts Connecting, so nothing happens until open() below. The wrapper shares
        // the tube's send observer, and the handlers get the device config and token cb-7.
        auto fake = std::make_shared<FakeDataChannel>("dc-1", DataChannelReadyState::Connecting);
        auto wrapper = WebRtcDataChannel::create(fake, tube->data_channel_send_observer);
        setup_data_channel_handlers(tube, wrapper, "dc-1", device, "cb-7", "ms16.5.0");
        fake->open();
        // The open work runs as a task, so the status and bodies are only checked after its end
        // has been reported.
        ASSERT_TRUE(open_task_ended(*tube));
        EXPECT_EQ(tube->status->value, row.after);
        const std::string open_body = R"({"token":"cb-7","type":"connection_open"})";
        const std::string close_body =
            R"({"terminated":true,"token":"cb-7","type":"connection_close"})";
        auto sent = bodies();
        // Compared as a whole vector, so a row that expects a report also fails when the report is
        // missing or repeated.
        EXPECT_EQ(sent, row.open_report ? std::vector<std::string>{open_body}
                                        : std::vector<std::string>{});

        // The close report does not depend on the open: only server mode holds it back.
        ASSERT_TRUE(fake->close().has_value());
        if (row.server_mode) {
            // In server mode nothing arrives to wait for, so the row gives a close report 200 ms
            // to show up and then checks that the count has not grown.
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(bodies().size() == sent.size());
        } else {
            // Waits for exactly one more body, which must be the close body, even for a tube that
            // started Failed or Closed.
            EXPECT_TRUE(wait_until([&] { return bodies().size() == sent.size() + 1; }));
            EXPECT_EQ(bodies().back(), close_body);
        }
    }
}

// Lets a data channel stay Connecting until either its open wait runs out or the tube closes it.
// It then checks the logged line, that the Active status is kept, and that no open body reached
// the router.
TEST_F(TubeReports, ADataChannelThatNeverOpensLeavesTheStatusAndSendsNoOpenReport) {
    const struct {
        const char* name;
        bool closed_by_tube;
        std::string line;
    } rows[] = {
        {"open wait runs out", false,
         "Data channel 'late' did not open (closed or timed out) (tube_id: {}, conversation_id: "
         "conv-r)"},
        {"closed by the tube first", true,
         "Data channel 'late' closed before opening (expected during cleanup): Data channel is "
         "closing (tube_id: {}, conversation_id: conv-r)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        router->server().reset();
        capture->clear();
        auto tube = make_tube(false, TubeStatus::Active);
        // The manual clock is given to the wrapper, so the open wait's sleeps only end when the
        // test advances the clock.
        auto clock = std::make_shared<platform::async::ManualClock>();
        auto fake = std::make_shared<FakeDataChannel>("late", DataChannelReadyState::Connecting);
        auto wrapper = WebRtcDataChannel::create(fake, tube->data_channel_send_observer, clock);
        setup_data_channel_handlers(tube, wrapper, "late", device, "", "ms16.5.0");
        // Advancing before the wait has started sleeping would move the clock under no sleeper, so
        // the test first waits for one.
        ASSERT_TRUE(wait_until([&] { return clock->sleepers() > 0; }));
        if (row.closed_by_tube) {
            ASSERT_TRUE(run(wrapper.close()).has_value());
            // The wait notices the close at its next look, 50 ms later on its clock.
            clock->advance(Duration::from_millis(100));
        } else {
            // 59 s is short of the minute, so the task must still be running. Once it sleeps
            // again, 2 more seconds take the clock to 61 s, past the wait.
            clock->advance(Duration::from_secs(59));
            EXPECT_FALSE(open_task_ended(*tube, Duration::from_millis(300)))
                << "the wait lasts a full minute";
            ASSERT_TRUE(wait_until([&] { return clock->sleepers() > 0; }));
            clock->advance(Duration::from_secs(2));
        }
        ASSERT_TRUE(open_task_ended(*tube));
        std::string line = row.line;
        // Puts the tube's id where the row's line has {}.
        line.replace(line.find("{}"), 2, tube->id);
        EXPECT_TRUE(capture->has(kTubeTarget, line)) << line;
        // A channel that never opened leaves the status untouched: Active here, not Ready.
        EXPECT_EQ(tube->status->value, TubeStatus::Active);
        // Closing it reports the close, as any close of a data channel does; never an open.
        for (const auto& body : bodies()) {
            EXPECT_EQ(body.find("connection_open"), std::string::npos) << body;
        }
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
