/*
 * Converts ICE candidate lines between the signalling form and the form libnice reads and writes.
 * read_candidate trims leading whitespace, drops an optional "a=" and "candidate:" prefix in any
 * letter case, and splits the rest into whitespace-separated tokens. nice_line rebuilds a line
 * with the "a=candidate:" prefix, optionally with another address. signalling_candidate only
 * strips an exact "a=" from a libnice line, and is_mdns_name tests for a ".local" host name.
 */
#include "platform/rtc/ice/candidate_text.hpp"

namespace platform::rtc::ice {
namespace {

constexpr std::string_view kAttr = "a=";
constexpr std::string_view kCandidate = "candidate:";
constexpr size_t kMandatoryFields = 8;  // foundation .. "typ" type

// Only the characters of `s` are folded to lower case (ASCII only), so `prefix` must already be
// written in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string signalling_candidate(std::string_view nice_line) {
    // This test is case-sensitive, unlike the ones in read_candidate: only an exact lower-case
    // "a=" is removed.
    if (nice_line.substr(0, kAttr.size()) == kAttr) {
        nice_line.remove_prefix(kAttr.size());
    }
    return std::string(nice_line);
}

std::optional<CandidateLine> read_candidate(std::string_view text) {
    // Only leading whitespace is trimmed here; whitespace at the end is dropped by the token loop,
    // which never stores an empty token.
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    if (starts_with_nocase(text, kAttr)) {
        text.remove_prefix(kAttr.size());
    }
    if (starts_with_nocase(text, kCandidate)) {
        text.remove_prefix(kCandidate.size());
    }
    CandidateLine line;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !is_space(text[i])) {
            ++i;
        }
        if (i > start) {
            line.tokens.emplace_back(text.substr(start, i - start));
        }
    }
    // The seventh token must be exactly "typ" (case-sensitive) and an eighth must follow it as the
    // type; with fewer than eight tokens the line is rejected.
    if (line.tokens.size() < kMandatoryFields || line.tokens[6] != "typ") {
        return std::nullopt;
    }
    return line;
}

std::string CandidateLine::nice_line(std::optional<std::string_view> address) const {
    std::string out = "a=candidate:";
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        // Token 4 is the connection address; tokens are joined with single spaces, so the original
        // spacing is not kept.
        out += (i == 4 && address) ? std::string(*address) : tokens[i];
    }
    return out;
}

bool is_mdns_name(std::string_view address) {
    constexpr std::string_view kSuffix = ".local";
    // The size must be strictly larger, so ".local" on its own is not a name; the suffix is
    // compared without regard to case.
    return address.size() > kSuffix.size() &&
           starts_with_nocase(address.substr(address.size() - kSuffix.size()), kSuffix);
}

}  // namespace platform::rtc::ice
