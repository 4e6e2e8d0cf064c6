// The rewrites work on whole lines and keep each line's own terminator, so the text that the
// peer connection produced comes back unchanged around the inserted lines.
#include "velmora-qor-webrtc/src/tube_registry/sdp_adjustments.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace velmora_qor_webrtc {

namespace {

// Lines with their "\r\n"; the last keeps whatever it has, and nothing after a final CRLF.
std::vector<std::string_view> sdp_adjust_split_lines(std::string_view sdp) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find("\r\n", start);
        size_t next = end == std::string_view::npos ? sdp.size() : end + 2;
        lines.push_back(sdp.substr(start, next - start));
        start = next;
    }
    return lines;
}

bool sdp_adjust_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The second whitespace-separated token of the m= line (the port field) is exactly "0".
bool sdp_adjust_is_rejected(std::string_view m_line) {
    size_t pos = 0;
    for (int token = 0; token < 2; ++token) {
        while (pos < m_line.size() && sdp_adjust_is_space(m_line[pos])) {
            ++pos;
        }
        size_t begin = pos;
        while (pos < m_line.size() && !sdp_adjust_is_space(m_line[pos])) {
            ++pos;
        }
        if (begin == pos) {
            return false;
        }
        if (token == 1) {
            return m_line.substr(begin, pos - begin) == "0";
        }
    }
    return false;
}

}  // namespace

std::string add_mid_to_rejected_media(std::string_view sdp) {
    const auto lines = sdp_adjust_split_lines(sdp);
    std::vector<size_t> m_lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("m=")) {
            m_lines.push_back(i);
        }
    }
    // The line to write after line i, if any.
    std::vector<std::optional<std::string>> planned(lines.size());
    bool any = false;
    for (size_t k = 0; k < m_lines.size(); ++k) {
        const size_t first = m_lines[k];
        const size_t end = k + 1 < m_lines.size() ? m_lines[k + 1] : lines.size();
        if (!sdp_adjust_is_rejected(lines[first])) {
            continue;
        }
        bool has_mid = false;
        std::optional<size_t> c_line;
        for (size_t i = first; i < end; ++i) {
            if (lines[i].starts_with("a=mid:")) {
                has_mid = true;
            }
            if (!c_line && lines[i].starts_with("c=")) {
                c_line = i;
            }
        }
        if (has_mid) {
            continue;
        }
        planned[c_line.value_or(first)] = fmt::format("a=mid:{}\r\n", k);
        any = true;
    }
    if (!any) {
        return std::string(sdp);
    }
    std::string out;
    out.reserve(sdp.size() + 16 * m_lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        out.append(lines[i]);
        if (planned[i]) {
            out.append(*planned[i]);
        }
    }
    return out;
}

std::string add_tias_bandwidth(std::string_view sdp, uint32_t bits_per_second) {
    const std::string bandwidth = fmt::format("b=TIAS:{}\r\n", bits_per_second);
    std::string out;
    out.reserve(sdp.size() + bandwidth.size());
    for (auto line : sdp_adjust_split_lines(sdp)) {
        out.append(line);
        if (line.starts_with("m=video")) {
            out.append(bandwidth);
        }
    }
    return out;
}

}  // namespace velmora_qor_webrtc
