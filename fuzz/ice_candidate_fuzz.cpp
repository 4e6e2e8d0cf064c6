// Trickled candidate text as the ICE layer reads it before libnice sees it. The reader's tokens
// are what the agent checks (component, transport, address) and what it rebuilds the line libnice
// parses from, so they must be whole blank-free fields that read back the same, and the reader must
// agree with the description parser on every candidate that parser accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "platform/rtc/ice/candidate_text.hpp"
#include "platform/rtc/sdp/candidate.hpp"

namespace {

using platform::rtc::ice::CandidateLine;
using platform::rtc::ice::read_candidate;

bool is_token(const std::string& t) {
    return !t.empty() && t.find_first_of(" \t\r\n") == std::string::npos;
}

void check_line(const CandidateLine& line) {
    FUZZ_CHECK(line.tokens.size() >= 8);
    FUZZ_CHECK(line.tokens[6] == "typ");
    for (const auto& t : line.tokens) {
        FUZZ_CHECK(is_token(t));
    }
    auto again = read_candidate(line.nice_line());
    FUZZ_CHECK(again.has_value() && again->tokens == line.tokens);
    // The agent swaps a resolved address in; only that field changes.
    auto swapped = read_candidate(line.nice_line("192.0.2.7"));
    FUZZ_CHECK(swapped.has_value() && swapped->tokens.size() == line.tokens.size());
    FUZZ_CHECK(swapped->address() == "192.0.2.7");
    FUZZ_CHECK(platform::rtc::ice::signalling_candidate(line.nice_line()) ==
               line.nice_line().substr(2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto line = read_candidate(text);
    if (line) {
        check_line(*line);
        (void)platform::rtc::ice::is_mdns_name(line->address());
    }
    auto candidate = platform::rtc::sdp::Candidate::parse(text);
    if (candidate) {
        auto canonical = read_candidate(candidate->to_string());
        FUZZ_CHECK(canonical.has_value());
        FUZZ_CHECK(canonical->tokens[0] == candidate->foundation);
        FUZZ_CHECK(canonical->address() == candidate->address);
        FUZZ_CHECK(canonical->component() == std::to_string(candidate->component));
        FUZZ_CHECK(platform::rtc::ice::is_mdns_name(candidate->address) == candidate->is_mdns());
        // What the description parser accepted, the ICE reader reads into the same fields.
        FUZZ_CHECK(line.has_value());
        FUZZ_CHECK(line->tokens[0] == candidate->foundation);
        FUZZ_CHECK(line->address() == candidate->address);
    }
    return 0;
}
