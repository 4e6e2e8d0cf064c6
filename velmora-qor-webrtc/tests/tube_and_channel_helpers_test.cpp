/*
 * Checks parse_port against a table of inputs, comparing both the port it returns and the exact
 * log lines it emits. A capturing logger is installed inside a child process, where it records
 * each record as "target | message", and its lines are cleared before every case. Surrounding
 * whitespace (a tab or a full-width space), a plus sign and leading zeros are accepted. Zero draws
 * an out-of-range warning, while a minus sign, an inner space, letters and values past 65535 draw
 * an invalid-port warning that quotes the trimmed text. Empty or blank input yields none and logs
 * nothing.
 */
#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "test-support/child_process.hpp"

namespace velmora_qor_webrtc {
namespace {

// Records what parse_port reports; installed in a child process, since a logger is for life.
struct PortLogCapture : platform::log::Logger {
    std::mutex mu;
    std::vector<std::string> lines;
    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void log(platform::log::Record&& r) override {
        std::lock_guard lock(mu);
        lines.push_back(std::string(r.target) + " | " + r.message);
    }
    void flush() override {}
};

void check_parse_port_cases() {
    // Static storage keeps the logger alive for as long as the logging system may hold its
    // address.
    static PortLogCapture capture;
    platform::log::set_logger(&capture);
    platform::log::set_max_level(platform::log::LevelFilter::Debug);
    // Every recorded line begins with the helper's log target, so each expected message is built
    // on this prefix.
    const std::string target = "velmora_qor_webrtc::tube_and_channel_helpers | ";
    const auto invalid = [&](const std::string& text) {
        return target + "Warning: '" + text + "' is not a valid port number and will be ignored.";
    };
    struct Case {
        std::string text;
        std::optional<uint16_t> port;
        std::string message;  // empty: nothing is logged
    };
    const std::vector<Case> cases = {
        {" 443 ", 443, ""},
        {"\u3000+8080\t", 8080, ""},
        {"65535", 65535, ""},
        {"0080", 80, ""},
        {"0", std::nullopt,
         target + "Warning: Port 0 is out of the valid range and will be ignored."},
        {"65536", std::nullopt, invalid("65536")},
        {" -1 ", std::nullopt, invalid("-1")},
        {"+", std::nullopt, invalid("+")},
        {"abc", std::nullopt, invalid("abc")},
        {"8 0", std::nullopt, invalid("8 0")},
        {"99999999999999999999", std::nullopt, invalid("99999999999999999999")},
        {"", std::nullopt, ""},
        {" \t ", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a comparison sees only what that one parse_port call logged.
        capture.lines.clear();
        EXPECT_EQ(parse_port(c.text), c.port) << c.text;
        const std::vector<std::string> expected =
            c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
        EXPECT_EQ(capture.lines, expected) << c.text;
    }
}

TEST(ParsePort, ValuesAndTheirDebugMessages) {
    // A fresh process: a forked copy of a process with runtime threads could hang on exit.
    test_support::in_child_process([] { check_parse_port_cases(); });
}

}  // namespace
}  // namespace velmora_qor_webrtc
