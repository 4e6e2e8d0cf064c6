/*
 * Checks the text form of ICE candidates. `read_candidate` accepts a bare candidate, one with a
 * `candidate:` or `a=candidate:` prefix in any letter case, and extra spaces, tabs or a trailing
 * CRLF, and it gives back the canonical `a=candidate:` line. It refuses text that lacks a field it
 * needs. The read line also exposes single fields and can rebuild itself with a different address.
 * Separate helpers recognise `.local` names and remove the `a=` prefix for signalling.
 */
#include <gtest/gtest.h>

#include "platform/rtc/ice/candidate_text.hpp"

using namespace platform::rtc::ice;

namespace {

// The canonical line that each equivalent spelling in the table must come out as.
constexpr const char* kLine = "a=candidate:1 1 UDP 2015363327 10.0.0.5 38921 typ host";

struct ReadCase {
    const char* text;
    // When `nice_line` is null, `read_candidate` must refuse the text and return an empty result.
    const char* nice_line;  // nullptr: refused
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.text;
}

class CandidateRead : public testing::TestWithParam<ReadCase> {};

TEST_P(CandidateRead, GivesTheLineLibniceParses) {
    auto line = read_candidate(GetParam().text);
    if (GetParam().nice_line == nullptr) {
        EXPECT_FALSE(line) << GetParam().text;
        return;
    }
    ASSERT_TRUE(line) << GetParam().text;
    EXPECT_EQ(line->nice_line(), GetParam().nice_line);
}

// The last four rows are refused: one lacks `typ`, one lacks the port, one is empty, and one is a
// prefix with nothing after it. In the relay row the lowercase transport and the trailing
// attributes are kept exactly as given.
INSTANTIATE_TEST_SUITE_P(
    Forms, CandidateRead,
    testing::Values(
        ReadCase{"candidate:1 1 UDP 2015363327 10.0.0.5 38921 typ host", kLine},
        ReadCase{"a=candidate:1 1 UDP 2015363327 10.0.0.5 38921 typ host", kLine},
        ReadCase{"1 1 UDP 2015363327 10.0.0.5 38921 typ host", kLine},
        ReadCase{"  candidate:1  1 UDP 2015363327\t10.0.0.5 38921 typ host\r\n", kLine},
        ReadCase{"Candidate:1 1 UDP 2015363327 10.0.0.5 38921 typ host", kLine},
        ReadCase{"A=CANDIDATE:1 1 UDP 2015363327 10.0.0.5 38921 typ host", kLine},
        ReadCase{"candidate:2 1 udp 1 ::1 5000 typ relay raddr ::1 rport 6000 generation 0",
                 "a=candidate:2 1 udp 1 ::1 5000 typ relay raddr ::1 rport 6000 generation 0"},
        ReadCase{"candidate:1 1 UDP 2015363327 10.0.0.5 38921 host", nullptr},
        ReadCase{"candidate:1 1 UDP 2015363327 10.0.0.5 typ host", nullptr}, ReadCase{"", nullptr},
        ReadCase{"candidate:", nullptr}));

TEST(CandidateText, FieldsAndAddressReplacement) {
    auto line = read_candidate("candidate:7 1 UDP 99 3f1c-aa.local 4000 typ host generation 0");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->component(), "1");
    EXPECT_EQ(line->transport(), "UDP");
    EXPECT_EQ(line->address(), "3f1c-aa.local");
    // Passing an address replaces only the address field, for example an mDNS name with an IP.
    // Every other field, including trailing attributes, stays the same.
    EXPECT_EQ(line->nice_line("192.0.2.7"),
              "a=candidate:7 1 UDP 99 192.0.2.7 4000 typ host generation 0");
}

TEST(CandidateText, MdnsNamesAreThoseEndingInDotLocal) {
    // A name counts only if something comes before `.local`. The check ignores letter case, and
    // `.localhost` does not match.
    for (auto [address, mdns] : std::initializer_list<std::pair<const char*, bool>>{
             {"9b36eaac-bb2e-49bb-bb78-21c41c499900.local", true},
             {"HOST.LOCAL", true},
             {".local", false},
             {"10.0.0.1", false},
             {"local", false},
             {"example.localhost", false}}) {
        EXPECT_EQ(is_mdns_name(address), mdns) << address;
    }
}

TEST(CandidateText, SignallingFormDropsTheAttributePrefixOnly) {
    EXPECT_EQ(signalling_candidate(kLine), "candidate:1 1 UDP 2015363327 10.0.0.5 38921 typ host");
    // Text without the `a=` prefix is returned unchanged, even when it is not a valid candidate.
    EXPECT_EQ(signalling_candidate("candidate:x"), "candidate:x");
}

}  // namespace
