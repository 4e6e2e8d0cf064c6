// The text report, line by line: the goldens are the exact texts IT staff read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora-qor-webrtc/src/python/connectivity/text_report.hpp"

namespace connectivity_report_test {
namespace {

using namespace velmora_qor_webrtc::python::connectivity;

// The 80-character rule frames the report, the 40-character '=' rule opens the verdict, and the
// 40-character dash rule sits under each section heading.
const std::string kLong(80, '=');
const std::string kShort(40, '=');
const std::string kDash(40, '-');

// Joins lines with "\n" between them and none after the last. For example {"a", "b"} gives "a\nb",
// so each golden ends on its closing rule.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out += (i == 0 ? "" : "\n") + lines[i];
    }
    return out;
}

TEST(ConnectivityTextReport, AnEmptyReportIsTenLinesOfFallbacks) {
    // A default view renders "unknown" for server and time and 30s for the timeout. It has no
    // settings section, no test blocks, no verdict and no advice, which gives ten lines.
    EXPECT_EQ(render_connectivity_report({}),
              joined({kLong, "WebRTC Connectivity Test Results", kLong, "Server: unknown",
                      "Test Time: unknown", "Timeout: 30s", "", "Test Results:", kDash, kLong}));
}

TEST(ConnectivityTextReport, ACompleteSuccessfulRun) {
    ReportView v;
    v.server = "relay.test";
    v.test_started_at = "2025-03-04T10:20:30.123+00:00";
    v.timeout_seconds = 60;
    // Settings are rendered in the given order as two-space-indented "key: value" lines. The
    // values are shown as the text they hold.
    v.settings = {{{"turn_only", "false"}, {"use_turn", "true"}}};
    const char* keys[] = {"dns_resolution", "aws_connectivity",  "tcp_connectivity",
                          "udp_binding",    "ice_configuration", "webrtc_peer_connection"};
    uint64_t ms = 12;
    for (const char* key : keys) {
        TestBlockView b;
        b.success = true;
        // Each step gets its own duration, 12 to 17 ms, so a block showing the wrong record's time
        // would fail.
        b.duration_ms = ms++;
        b.message = std::string("ok ") + key;
        // An error on a passing record is not printed.
        b.error = "not shown for a pass";
        v.tests.emplace_back(key, b);
    }
    // On success the failed-test list is not printed, and the verdict reads "ALL TESTS PASSED".
    v.verdict = VerdictView{true, 2255, 6, true, std::vector<std::string>{"ignored"}};
    v.recommendations = {{"first", "second"}};
    // Lines are numbered from 1. An empty entry still gets its number and renders as "3. " with a
    // trailing space.
    v.suggested_cli_tests = {{"# Basic:", "ping relay.test", "", "last"}};
    // Each block's first line is PASS or FAIL, a space, and the display name left-justified to 26
    // columns, then the duration. "Dns Resolution" (14 characters) gets 12 spaces, and "Webrtc
    // Peer Connection" (22) gets 4. The message is indented five spaces to sit under the name.
    EXPECT_EQ(render_connectivity_report(v), joined({kLong,
                                                     "WebRTC Connectivity Test Results",
                                                     kLong,
                                                     "Server: relay.test",
                                                     "Test Time: 2025-03-04T10:20:30.123+00:00",
                                                     "Timeout: 60s",
                                                     "",
                                                     "Test Settings:",
                                                     "  turn_only: false",
                                                     "  use_turn: true",
                                                     "",
                                                     "Test Results:",
                                                     kDash,
                                                     "PASS Dns Resolution            (12ms)",
                                                     "     ok dns_resolution",
                                                     "",
                                                     "PASS Aws Connectivity          (13ms)",
                                                     "     ok aws_connectivity",
                                                     "",
                                                     "PASS Tcp Connectivity          (14ms)",
                                                     "     ok tcp_connectivity",
                                                     "",
                                                     "PASS Udp Binding               (15ms)",
                                                     "     ok udp_binding",
                                                     "",
                                                     "PASS Ice Configuration         (16ms)",
                                                     "     ok ice_configuration",
                                                     "",
                                                     "PASS Webrtc Peer Connection    (17ms)",
                                                     "     ok webrtc_peer_connection",
                                                     "",
                                                     kShort,
                                                     "ALL TESTS PASSED",
                                                     "Total Duration: 2255ms",
                                                     "Tests Run: 6",
                                                     "",
                                                     "IT Recommendations:",
                                                     kDash,
                                                     "1. first",
                                                     "2. second",
                                                     "",
                                                     "Suggested Command Line Tests:",
                                                     kDash,
                                                     "1. # Basic:",
                                                     "2. ping relay.test",
                                                     "3. ",
                                                     "4. last",
                                                     "",
                                                     kLong}));
}

TEST(ConnectivityTextReport, FailedRecordsAndVerdictForms) {
    ReportView v;
    TestBlockView failed;
    failed.duration_ms = 5003;
    failed.message = "TCP connection timed out to relay.test:3478";
    failed.error = "Connection timeout";
    v.tests.emplace_back("tcp_connectivity", failed);
    // A default block renders as FAIL with 0ms and "No message", and shows no Error line.
    v.tests.emplace_back("udp_binding", TestBlockView{});
    struct Case {
        VerdictView verdict;
        std::vector<std::string> lines;
    };
    // With a list, the count and a comma-joined "Failed Tests:" line appear, even for an empty
    // list ("0 TESTS FAILED", "Failed Tests: "). With no list there is a bare "TESTS FAILED" and
    // no Failed Tests line.
    const std::vector<Case> cases = {
        {{false, 40, 6, true, std::vector<std::string>{"dns_resolution", "tcp_connectivity"}},
         {"2 TESTS FAILED", "Total Duration: 40ms", "Tests Run: 6",
          "Failed Tests: dns_resolution, tcp_connectivity"}},
        {{false, 40, 6, true, std::vector<std::string>{}},
         {"0 TESTS FAILED", "Total Duration: 40ms", "Tests Run: 6", "Failed Tests: "}},
        // Present but empty, or with no readable list: no count and no list.
        {{false, 0, 0, false, std::nullopt},
         {"TESTS FAILED", "Total Duration: 0ms", "Tests Run: 0"}},
        {{false, 7, 6, true, std::nullopt},
         {"TESTS FAILED", "Total Duration: 7ms", "Tests Run: 6"}},
    };
    for (const auto& c : cases) {
        v.verdict = c.verdict;
        std::vector<std::string> expected = {kLong,
                                             "WebRTC Connectivity Test Results",
                                             kLong,
                                             "Server: unknown",
                                             "Test Time: unknown",
                                             "Timeout: 30s",
                                             "",
                                             "Test Results:",
                                             kDash,
                                             "FAIL Tcp Connectivity          (5003ms)",
                                             "     TCP connection timed out to relay.test:3478",
                                             "     Error: Connection timeout",
                                             "",
                                             "FAIL Udp Binding               (0ms)",
                                             "     No message",
                                             "",
                                             kShort};
        // The verdict lines follow the short rule, then a blank line and the closing rule. No
        // advice sections are rendered here because both lists are empty.
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.push_back("");
        expected.push_back(kLong);
        EXPECT_EQ(render_connectivity_report(v), joined(expected)) << c.lines[0];
    }
}

TEST(ConnectivityTextReport, DisplayNamesCapitaliseEachWord) {
    // Words are split at underscores and only their first letter is raised, so "webrtc" becomes
    // "Webrtc".
    EXPECT_EQ(display_name("webrtc_peer_connection"), "Webrtc Peer Connection");
    EXPECT_EQ(display_name("aws_connectivity"), "Aws Connectivity");
}

}  // namespace
}  // namespace connectivity_report_test
