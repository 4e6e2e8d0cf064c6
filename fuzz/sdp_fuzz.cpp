// Session descriptions, candidate lines and fingerprints as a peer sends them. Whatever the parser
// accepts must survive being written and read again unchanged: our own rendering of a peer's
// description is what the ICE agent and remote_description() see, so it must say what the peer
// said and must never be refused where the peer's text was accepted.
// The first byte picks the reader; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "platform/rtc/sdp/candidate.hpp"
#include "platform/rtc/sdp/fingerprint.hpp"
#include "platform/rtc/sdp/session_description.hpp"

namespace {

using namespace platform::rtc::sdp;

// The fields the stack acts on are the same in both readings.
void check_same_transport(const SessionDescription& a, const SessionDescription& b) {
    FUZZ_CHECK(a.media.size() == b.media.size());
    FUZZ_CHECK(a.fingerprints == b.fingerprints);
    FUZZ_CHECK(a.ice == b.ice);
    for (size_t i = 0; i < a.media.size(); ++i) {
        const MediaSection& m = a.media[i];
        const MediaSection& n = b.media[i];
        FUZZ_CHECK(m.candidates == n.candidates);
        FUZZ_CHECK(m.fingerprints == n.fingerprints);
        FUZZ_CHECK(m.ice == n.ice);
        FUZZ_CHECK(m.setup == n.setup);
        FUZZ_CHECK(m.mid == n.mid);
        FUZZ_CHECK(m.effective_sctp_port() == n.effective_sctp_port());
        FUZZ_CHECK(m.max_message_size == n.max_message_size);
    }
}

void check_description(std::string_view text) {
    auto parsed = SessionDescription::parse(SdpType::Offer, text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().text.empty());
        return;
    }
    FUZZ_CHECK(!parsed->media.empty());
    const std::string written = parsed->to_string();
    auto again = SessionDescription::parse(SdpType::Offer, written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->to_string() == written);
    check_same_transport(*parsed, *again);
}

void check_candidate(std::string_view text) {
    auto parsed = Candidate::parse(text);
    if (!parsed) {
        return;
    }
    const std::string written = parsed->to_string();
    auto again = Candidate::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(again->to_string() == written);
    // The a= form a description carries reads the same.
    auto attribute = Candidate::parse("a=" + written + "\r\n");
    FUZZ_CHECK(attribute.has_value() && *attribute == *parsed);
}

void check_fingerprint(std::string_view text) {
    auto parsed = Fingerprint::parse(text);
    if (!parsed) {
        return;
    }
    FUZZ_CHECK(parsed->to_string() == parsed->algorithm + " " + parsed->hex());
    auto again = Fingerprint::parse(parsed->to_string());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(Fingerprint::from_digest(parsed->algorithm, parsed->digest) == *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            check_description(text);
            break;
        case 1:
            check_candidate(text);
            break;
        default:
            check_fingerprint(text);
            break;
    }
    return 0;
}
