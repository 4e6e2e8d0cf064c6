#pragma once
// The session description a peer connection negotiates with: what it offers or answers and what
// the peer sent. The parts the stack acts on are fields; everything else a peer writes is kept in
// order, so a description read and written again says what the peer said.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/rtc/sdp/candidate.hpp"
#include "platform/rtc/sdp/fingerprint.hpp"
#include "platform/rtc/sdp/sdp_error.hpp"

namespace platform::rtc::sdp {

enum class SdpType : uint8_t { Offer, Answer, Pranswer, Rollback };
std::string_view to_string(SdpType type);  // "offer", "answer", "pranswer", "rollback"
std::optional<SdpType> parse_sdp_type(std::string_view text);

// The DTLS role an endpoint takes or leaves to its peer.
enum class Setup : uint8_t { Actpass, Active, Passive, Holdconn };
std::string_view to_string(Setup setup);
std::optional<Setup> parse_setup(std::string_view text);

enum class Direction : uint8_t { Sendrecv, Sendonly, Recvonly, Inactive };
std::string_view to_string(Direction direction);
std::optional<Direction> parse_direction(std::string_view text);

// An a= line the model does not interpret: "a=name" or "a=name:value".
struct Attribute {
    std::string name;
    std::optional<std::string> value;

    friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Origin {
    std::string username = "-";
    uint64_t session_id = 0;
    uint64_t session_version = 0;
    std::string net_type = "IN";
    std::string addr_type = "IP4";
    std::string address = "127.0.0.1";

    friend bool operator==(const Origin&, const Origin&) = default;
};

// Empty fields are absent.
struct IceCredentials {
    std::string ufrag;
    std::string pwd;

    friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

// The older data-channel form: "a=sctpmap:5000 webrtc-datachannel 1024".
struct SctpMap {
    uint16_t port = 0;
    std::string app;
    std::optional<uint32_t> streams;

    friend bool operator==(const SctpMap&, const SctpMap&) = default;
};

struct MediaSection {
    std::string kind;  // "application", and later "video"
    uint16_t port = 9;
    std::string protocol;
    std::vector<std::string> formats;
    std::string connection = "IN IP4 0.0.0.0";  // the value of the c= line
    std::optional<std::string> mid;
    IceCredentials ice;
    std::vector<std::string> ice_options;
    std::vector<Fingerprint> fingerprints;
    std::optional<Setup> setup;
    std::optional<Direction> direction;
    std::optional<uint16_t> sctp_port;
    std::optional<SctpMap> sctpmap;
    std::optional<uint64_t> max_message_size;
    std::vector<Attribute> attributes;  // not interpreted here, in input order
    // Whole lines other than m=, c= and a=; written back in order at the place their letter
    // takes in a description (i= before c=, b= and k= after it).
    std::vector<std::string> other_lines;
    std::vector<Candidate> candidates;
    bool end_of_candidates = false;

    // "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" on SCTP port 5000, offering 262144-byte
    // messages; credentials, fingerprint and setup are the caller's.
    static MediaSection data_channel(std::string mid);

    bool is_data_channel() const;
    // a=sctp-port, else the legacy a=sctpmap port, else the legacy "DTLS/SCTP <port>" format.
    std::optional<uint16_t> effective_sctp_port() const;

    friend bool operator==(const MediaSection&, const MediaSection&) = default;
};

struct SessionDescription {
    SdpType type = SdpType::Offer;
    Origin origin;
    std::string name = "-";
    std::string timing = "0 0";
    std::vector<std::string> bundle_mids;
    bool extmap_allow_mixed = false;
    std::optional<std::string> msid_semantic;  // the value as written, leading blank included
    // Session-level values apply to every section that does not set its own.
    IceCredentials ice;
    std::vector<std::string> ice_options;
    std::vector<Fingerprint> fingerprints;
    std::vector<Attribute> attributes;
    std::vector<std::string> other_lines;
    std::vector<MediaSection> media;

    // Tolerant of CRLF or LF line ends, a last line without one, blank lines, and lines or
    // attributes it does not know; refuses what the stack cannot do without (v=0, o=, m=) and
    // known attributes whose values cannot be read (fingerprint, setup, candidate, sctp-port,
    // sctpmap, max-message-size).
    static tl::expected<SessionDescription, SdpError> parse(SdpType type, std::string_view text);

    // Deterministic text with CRLF line ends, in the order browsers write.
    std::string to_string() const;

    // What applies to `section`, falling back to the session level.
    IceCredentials ice_credentials(const MediaSection& section) const;
    const std::vector<Fingerprint>& fingerprints_of(const MediaSection& section) const;
    bool trickle(const MediaSection& section) const;

    const MediaSection* data_channel_section() const;

    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

}  // namespace platform::rtc::sdp
