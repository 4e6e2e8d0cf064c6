#pragma once
// The report as plain text for IT staff. The Python side reads whatever dictionary it is given
// into this view (missing or ill-typed entries take their fallbacks); rendering reads nothing
// else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_qor_webrtc::python::connectivity {

struct TestBlockView {
    bool success = false;
    uint64_t duration_ms = 0;
    std::string message = "No message";
    std::optional<std::string> error;
};

struct VerdictView {
    bool success = false;
    uint64_t total_duration_ms = 0;
    uint64_t tests_run = 0;
    bool has_entries = false;
    std::optional<std::vector<std::string>> failed_tests;
};

struct ReportView {
    std::string server = "unknown";
    std::string test_started_at = "unknown";
    uint64_t timeout_seconds = 30;
    // Each shown setting as the text that follows its key.
    std::optional<std::vector<std::pair<std::string, std::string>>> settings;
    // The checks present, in the order the report shows them, by their report key.
    std::vector<std::pair<std::string, TestBlockView>> tests;
    std::optional<VerdictView> verdict;
    std::optional<std::vector<std::string>> recommendations;
    std::optional<std::vector<std::string>> suggested_cli_tests;
};

// "dns_resolution" -> "Dns Resolution".
std::string display_name(std::string_view key);

// Lines joined by LF, none after the last.
std::string render_connectivity_report(const ReportView& view);

}  // namespace velmora_qor_webrtc::python::connectivity
