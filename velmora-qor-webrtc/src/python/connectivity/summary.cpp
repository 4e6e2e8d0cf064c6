/*
 * Closes a run's report: it judges the six step records, adds the overall verdict, advice and
 * shell commands, and logs the outcome. build_connectivity_summary counts which step keys are
 * present and which say success false. It hands the verdict to build_recommendations, and passes
 * the server text through command_host before giving it to both advice builders. command_host
 * relies on a host-name check built from per-label rules, so only plain names or IP literals reach
 * the commands.
 */
#include "velmora-qor-webrtc/src/python/connectivity/summary.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/models/resolve.hpp"
#include "velmora-qor-webrtc/src/python/connectivity.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/public_names.hpp"

namespace velmora_qor_webrtc::python::connectivity {

namespace {

using nlohmann::json;

// A label is 1 to 63 characters of letters, digits, hyphen or underscore, and may not start or end
// with a hyphen. So 'r-1' passes, while '-r1' and 'r 1' fail.
bool is_host_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The text is split at each dot and every label is checked. An empty label fails, so 'a..b' and a
// trailing dot as in 'a.' are refused, while 'r1.local' passes as two labels.
bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    while (true) {
        const size_t dot = text.find('.');
        if (!is_host_label(text.substr(0, dot))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

// record_passed and record_failed are not complements: a missing record, or one whose success is
// no boolean, counts as neither passed nor failed.
bool record_passed(const json& report, const char* key) {
    auto it = report.find(key);
    if (it == report.end() || !it->is_object()) {
        return false;
    }
    auto success = it->find("success");
    return success != it->end() && success->is_boolean() && success->get<bool>();
}

bool record_failed(const json& report, const char* key) {
    auto it = report.find(key);
    if (it == report.end() || !it->is_object()) {
        return false;
    }
    auto success = it->find("success");
    return success != it->end() && success->is_boolean() && !success->get<bool>();
}

json dns_troubleshooting(const std::string& host) {
    json commands = json::array({
        fmt::format("nslookup {}", host),
        fmt::format("dig {}", host),
        fmt::format("dig @{} {}  # Try {} DNS", kResolverA.address, host, kResolverA.operator_name),
        fmt::format("dig @{} {}  # Try {} DNS", kResolverB.address, host, kResolverB.operator_name),
        "cat /etc/resolv.conf  # Check DNS config (Linux)",
        "scutil --dns  # Check DNS config (macOS)",
        "ipconfig /all  # Check DNS config (Windows)",
    });
    json network_tests = json::array({
        fmt::format("ping {}  # Test basic internet", kResolverA.address),
        fmt::format("ping {}  # Test alternate DNS", kResolverB.address),
        fmt::format("nslookup {}  # Test if DNS works for known domains", kWellKnownDomain),
    });
    return json::object({{"commands", std::move(commands)},
                         {"network_tests", std::move(network_tests)},
                         {"priority", "critical"}});
}

// A DNS record that did not pass, a missing one included, adds the DNS advice and diagnostics. The
// success lines appear only when DNS passed and the whole run succeeded. If DNS passed but another
// step failed, recommendations stays an empty list. advanced_diagnostics is always written, as an
// empty object when DNS passed.
void build_recommendations(json& report, const std::string& host, bool overall_success) {
    json recommendations = json::array();
    json advanced = json::object();
    if (!record_passed(report, "dns_resolution")) {
        recommendations.push_back("CRITICAL: DNS resolution failed - this blocks all connectivity");
        recommendations.push_back("Verify DNS servers are configured and accessible");
        recommendations.push_back("Check if corporate DNS filtering is blocking the hostname");
        advanced["dns_troubleshooting"] = dns_troubleshooting(host);
    }
    if (recommendations.empty() && overall_success) {
        recommendations.push_back(
            "SUCCESS: All connectivity tests passed - WebRTC should function properly");
        recommendations.push_back(
            "Network configuration appears optimal for real-time communication");
    }
    report["recommendations"] = std::move(recommendations);
    report["advanced_diagnostics"] = std::move(advanced);
}

// The TURN command is added only when the run uses TURN, and USERNAME and PASSWORD are left for
// the reader to replace.
void build_suggested_cli_tests(json& report, const std::string& host, bool use_turn) {
    json lines = json::array({
        "# Basic connectivity tests:",
        fmt::format("ping {}  # Test basic reachability", host),
        fmt::format("telnet {} 3478  # Test TCP connectivity", host),
        fmt::format("nc -u {} 3478 < /dev/null  # Test UDP connectivity", host),
        "",
        "# STUN server testing (no credentials required):",
        fmt::format("turnutils_stunclient {}  # Test STUN server", host),
        "turnutils_natdiscovery  # Discover NAT type and behavior",
    });
    if (use_turn) {
        lines.push_back("");
        lines.push_back("# TURN server testing (requires credentials):");
        lines.push_back(fmt::format(
            "turnutils_uclient -t -u USERNAME -w PASSWORD {}  # Replace with actual credentials",
            host));
    }
    report["suggested_cli_tests"] = std::move(lines);
}

}  // namespace

// For example, 'r1.local' is kept, while 'r1; ls' becomes RELAY_HOST because the semicolon and the
// blank fail the label check.
std::string command_host(std::string_view server) {
    if (is_host_name(server) || parse_ip_literal(server)) {
        return std::string(server);
    }
    return "RELAY_HOST";
}

// The result is truncated to whole milliseconds, so 1999.9 ms gives 1999.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    if (now < start) {
        return 0;
    }
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

json build_connectivity_summary(json report, std::chrono::steady_clock::time_point test_start,
                                const std::string& server, bool use_turn) {
    const uint64_t total_ms = elapsed_ms(test_start);
    // Only the six checks are judged: the header entries (the caller's settings among them) are
    // no test, whatever they hold.
    json failed = json::array();
    uint64_t tests_run = 0;
    // tests_run counts the steps present in any form, while failed counts only those whose success
    // is false. Five records with one false and one step missing give tests_run 5, one failure and
    // success false. A record whose success is no boolean counts as run but not as failed.
    for (const char* key : kStepKeys) {
        if (report.contains(key)) {
            ++tests_run;
        }
        if (record_failed(report, key)) {
            failed.push_back(key);
        }
    }
    const bool success = failed.empty();
    std::string message = success
                              ? fmt::format("All connectivity tests passed in {}ms", total_ms)
                              : fmt::format("Connectivity test completed with {} failures in {}ms",
                                            failed.size(), total_ms);
    report["overall_result"] = json::object({{"failed_tests", std::move(failed)},
                                             {"message", std::move(message)},
                                             {"success", success},
                                             {"tests_run", tests_run},
                                             {"total_duration_ms", total_ms}});
    // The same sanitized host feeds both advice builders, so no raw server text reaches a
    // suggested command.
    const std::string host = command_host(server);
    build_recommendations(report, host, success);
    build_suggested_cli_tests(report, host, use_turn);
    VQ_INFO(kConnectivityTarget, "WebRTC connectivity test completed in {}ms - Success: {}",
            total_ms, success);
    return report;
}

}  // namespace velmora_qor_webrtc::python::connectivity
