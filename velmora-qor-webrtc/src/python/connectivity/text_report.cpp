/*
 * Renders a ReportView as a fixed-layout plain-text report: a header with server, start time and
 * timeout, then the optional settings, then two or three lines per check, then the optional
 * verdict, recommendations and suggested command-line tests. Every section appends to one vector
 * of lines, which is joined with newlines at the end. The helpers skip a section whose optional
 * data is absent.
 */
#include "velmora-qor-webrtc/src/python/connectivity/text_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velmora_qor_webrtc::python::connectivity {

namespace {

const std::string kLongRule(80, '=');
const std::string kShortRule(40, '=');
const std::string kDashRule(40, '-');

// An absent list and an empty list both produce nothing, not even the heading; items are numbered
// from 1, so {"a","b"} gives "1. a" and "2. b".
void numbered_block(std::vector<std::string>& lines, const char* heading,
                    const std::optional<std::vector<std::string>>& items) {
    if (!items || items->empty()) {
        return;
    }
    lines.emplace_back(heading);
    lines.push_back(kDashRule);
    for (size_t i = 0; i < items->size(); ++i) {
        lines.push_back(fmt::format("{}. {}", i + 1, (*items)[i]));
    }
    lines.emplace_back();
}

void verdict_block(std::vector<std::string>& lines, const VerdictView& v) {
    lines.push_back(kShortRule);
    // The failure count appears only when has_entries is set and failed_tests is present: with
    // failed_tests {"a","b"} the block shows "2 TESTS FAILED" and later "Failed Tests: a, b".
    const bool counted = v.has_entries && v.failed_tests.has_value();
    if (v.success) {
        lines.emplace_back("ALL TESTS PASSED");
    } else if (counted) {
        lines.push_back(fmt::format("{} TESTS FAILED", v.failed_tests->size()));
    } else {
        lines.emplace_back("TESTS FAILED");
    }
    lines.push_back(fmt::format("Total Duration: {}ms", v.total_duration_ms));
    lines.push_back(fmt::format("Tests Run: {}", v.tests_run));
    if (!v.success && counted) {
        lines.push_back(fmt::format("Failed Tests: {}", fmt::join(*v.failed_tests, ", ")));
    }
    lines.emplace_back();
}

}  // namespace

// Each underscore or space becomes one space and starts a new word, so two separators in a row
// give two spaces. Only an ASCII lowercase letter at a word start is upcased, and other characters
// stay as they are: "ice_Test 2" gives "Ice Test 2".
std::string display_name(std::string_view key) {
    std::string out;
    bool word_start = true;
    for (char c : key) {
        if (c == '_' || c == ' ') {
            out += ' ';
            word_start = true;
            continue;
        }
        out += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
    }
    return out;
}

std::string render_connectivity_report(const ReportView& view) {
    std::vector<std::string> lines = {kLongRule,
                                      "WebRTC Connectivity Test Results",
                                      kLongRule,
                                      fmt::format("Server: {}", view.server),
                                      fmt::format("Test Time: {}", view.test_started_at),
                                      fmt::format("Timeout: {}s", view.timeout_seconds),
                                      ""};
    if (view.settings) {
        lines.emplace_back("Test Settings:");
        for (const auto& [key, value] : *view.settings) {
            lines.push_back(fmt::format("  {}: {}", key, value));
        }
        lines.emplace_back();
    }
    lines.emplace_back("Test Results:");
    lines.push_back(kDashRule);
    for (const auto& [key, test] : view.tests) {
        // The name is left-aligned in 25 columns; a longer name is not cut, so the duration column
        // shifts.
        lines.push_back(fmt::format("{} {:<25} ({}ms)", test.success ? "PASS" : "FAIL",
                                    display_name(key), test.duration_ms));
        lines.push_back(fmt::format("     {}", test.message));
        // An error text on a passing check is never printed.
        if (!test.success && test.error) {
            lines.push_back(fmt::format("     Error: {}", *test.error));
        }
        lines.emplace_back();
    }
    if (view.verdict) {
        verdict_block(lines, *view.verdict);
    }
    numbered_block(lines, "IT Recommendations:", view.recommendations);
    numbered_block(lines, "Suggested Command Line Tests:", view.suggested_cli_tests);
    lines.push_back(kLongRule);
    // No newline follows the closing rule.
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace velmora_qor_webrtc::python::connectivity
