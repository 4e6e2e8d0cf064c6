/*
 * Reads the candidate lines of a session description and turns them into one JSON report.
 * sdp_lines splits the text, each line starting with "a=candidate:" is counted and split by
 * space_tokens, and a line with at least eight tokens is classified by its eighth token and
 * recorded by candidate_record. The finished counts then feed verdicts, which gives one sentence
 * each for local interfaces, STUN and TURN, and overall_assessment, which picks the first case
 * that matches. Nothing is kept between calls, and every helper works on views into the caller's
 * text, so that text must outlive the call.
 */
#include "velmora-qor-webrtc/src/python/connectivity/analysis.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/python/connectivity.hpp"

namespace velmora_qor_webrtc::python::connectivity {

namespace {

using nlohmann::json;

// total counts every candidate line, short ones included, so host + srflx + relay can be less than
// total: lines under eight tokens and types such as "prflx" reach only total.
struct CandidateCounts {
    int32_t total = 0;
    int32_t host = 0;
    int32_t srflx = 0;
    int32_t relay = 0;
};

// Lines end at LF, with a CR right before it dropped too; an empty piece after the last LF is no
// line.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    // Example: "a\r\nb\n" gives "a" and "b", because the loop stops once the text is empty;
    // "a\n\nb" gives "a", "", "b"; a last line with no LF keeps any trailing CR, since the CR is
    // dropped only before an LF.
    std::vector<std::string_view> lines;
    while (!sdp.empty()) {
        const size_t lf = sdp.find('\n');
        std::string_view line = sdp.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (lf == std::string_view::npos) {
            break;
        }
        sdp.remove_prefix(lf + 1);
    }
    return lines;
}

// Length of the first character: the lead byte plus every continuation byte after it. It always
// returns at least 1, so the caller's loop advances on any byte, a stray continuation byte
// included; callers pass only non-empty text.
size_t utf8_char_size(std::string_view text) {
    size_t n = 1;
    while (n < text.size() && platform::text::is_utf8_continuation(static_cast<uint8_t>(text[n]))) {
        ++n;
    }
    return n;
}

// Split at runs of Unicode white space, empty tokens dropped.
std::vector<std::string_view> space_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    size_t start = std::string_view::npos;
    size_t i = 0;
    while (i < line.size()) {
        const size_t n = utf8_char_size(line.substr(i));
        // A character counts as space when trimming it leaves nothing; start holds the first byte
        // of the current token, or npos between tokens.
        const bool space = platform::text::trim_unicode_space(line.substr(i, n)).empty();
        if (space && start != std::string_view::npos) {
            tokens.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    // A token that runs to the end of the line has no closing space, so it is flushed here.
    if (start != std::string_view::npos) {
        tokens.push_back(line.substr(start));
    }
    return tokens;
}

std::string candidate_description(std::string_view type) {
    if (type == "host") {
        return "Local network interface";
    }
    if (type == "srflx") {
        return "STUN server reflexive candidate";
    }
    if (type == "relay") {
        return "TURN relay candidate";
    }
    return fmt::format("Other candidate type: {}", type);
}

// Needs at least eight tokens. In the standard candidate line, token 0 is "a=candidate:" with the
// foundation, 2 is the transport, 4 the address, 5 the port and 7 the type after "typ"; the port
// stays text.
json candidate_record(const std::vector<std::string_view>& t) {
    return json::object({{"description", candidate_description(t[7])},
                         {"ip", std::string(t[4])},
                         {"port", std::string(t[5])},
                         {"transport", std::string(t[2])},
                         {"type", std::string(t[7])}});
}

// Always three lines. The third depends on turn_configured: with credentials, zero relay
// candidates is a failure; without them, relay candidates are noted but called untested.
json verdicts(const CandidateCounts& c, bool turn_configured) {
    json lines = json::array();
    lines.push_back(c.host > 0 ? "Local network interfaces are accessible"
                               : "No local network candidates - unusual network configuration");
    lines.push_back(
        c.srflx > 0
            ? fmt::format("STUN server is working - {} reflexive candidates gathered", c.srflx)
            : "No STUN reflexive candidates - STUN server may not be accessible");
    if (turn_configured) {
        lines.push_back(
            c.relay > 0
                ? fmt::format(
                      "TURN server is working - {} relay candidates gathered with real credentials",
                      c.relay)
                : "TURN server not working - no relay candidates despite valid credentials");
    } else {
        lines.push_back(
            c.relay > 0
                ? fmt::format(
                      "TURN server appears accessible - {} relay candidates (but credentials not "
                      "tested)",
                      c.relay)
                : "TURN relay functionality not tested (no credentials provided)");
    }
    return lines;
}

// The first matching case wins. Example: total 3, host 2, srflx 1, relay 0 gives the STUN line,
// but with turn_configured the same counts give the TURN failure. A non-zero total whose lines
// were all short or of other types falls to "Unknown".
const char* overall_assessment(const CandidateCounts& c, bool turn_configured) {
    if (c.total == 0) {
        return "Critical: No ICE candidates gathered - severe network connectivity issues";
    }
    if (turn_configured && c.relay == 0) {
        return "TURN server not functioning despite valid credentials";
    }
    if (c.relay > 0) {
        return "Network connectivity appears good with relay capabilities";
    }
    if (c.srflx > 0) {
        return "Basic connectivity working via STUN (NAT traversal possible)";
    }
    if (c.host > 0) {
        return "Only local candidates - may have issues with NAT traversal";
    }
    return "Unknown connectivity state";
}

}  // namespace

json analyze_ice_candidates(std::string_view sdp, bool turn_configured) {
    VQ_DEBUG(kConnectivityTarget, "Analyzing SDP for ICE candidates");
    constexpr std::string_view kPrefix = "a=candidate:";
    CandidateCounts counts;
    json details = json::array();
    for (std::string_view line : sdp_lines(sdp)) {
        // substr on a line shorter than the prefix just yields a shorter view that compares
        // unequal, so short lines are skipped without throwing.
        if (line.substr(0, kPrefix.size()) != kPrefix) {
            continue;
        }
        // Counted before the length check, so malformed candidate lines still count toward total
        // and keep the assessment off the "no candidates" case.
        ++counts.total;
        const auto tokens = space_tokens(line);
        if (tokens.size() < 8) {
            continue;
        }
        const std::string_view type = tokens[7];
        if (type == "host") {
            ++counts.host;
        } else if (type == "srflx") {
            ++counts.srflx;
        } else if (type == "relay") {
            ++counts.relay;
        }
        // Every line with eight or more tokens gets a record, unknown types too, which are
        // described as "Other candidate type: <type>".
        details.push_back(candidate_record(tokens));
    }
    VQ_DEBUG(kConnectivityTarget, "ICE candidate analysis: total={}, host={}, srflx={}, relay={}",
             counts.total, counts.host, counts.srflx, counts.relay);
    return json::object({{"candidate_analysis", verdicts(counts, turn_configured)},
                         {"candidate_details", std::move(details)},
                         {"host_candidates_count", counts.host},
                         {"overall_assessment", overall_assessment(counts, turn_configured)},
                         {"relay_candidates_count", counts.relay},
                         {"srflx_candidates_count", counts.srflx},
                         {"total_candidates_count", counts.total}});
}

}  // namespace velmora_qor_webrtc::python::connectivity
