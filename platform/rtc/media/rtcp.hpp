#pragma once
// RTCP as the video track needs it: reading the peer's compound packets (reports, picture-loss
// indications, bandwidth estimates, NACKs, transport-wide feedback) and writing this end's own.
// Reading never trusts a length field: a packet that claims more than it holds ends the parse.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace platform::rtc::media {

namespace rtcp {

inline constexpr uint8_t kSenderReport = 200;
inline constexpr uint8_t kReceiverReport = 201;
inline constexpr uint8_t kTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kPayloadFeedback = 206;    // PSFB

struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fraction_lost = 0;
    int32_t cumulative_lost = 0;  // 24 bits, signed
    uint32_t highest_sequence = 0;
    uint32_t jitter = 0;
    uint32_t last_sr = 0;
    uint32_t delay_since_last_sr = 0;

    friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderReport {
    uint32_t ssrc = 0;
    uint64_t ntp_time = 0;
    uint32_t rtp_time = 0;
    uint32_t packet_count = 0;
    uint32_t octet_count = 0;
    std::vector<ReportBlock> reports;

    friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
    uint32_t ssrc = 0;
    std::vector<ReportBlock> reports;

    friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct PictureLossIndication {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;

    friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

// Receiver-estimated maximum bitrate: mantissa times two to the exponent, as a float.
struct Remb {
    uint32_t sender_ssrc = 0;
    float bitrate = 0;
    std::vector<uint32_t> ssrcs;

    friend bool operator==(const Remb&, const Remb&) = default;
};

struct Nack {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
    std::vector<uint16_t> lost;  // in the order the packet lists them

    friend bool operator==(const Nack&, const Nack&) = default;
};

// Transport-wide feedback: the base sequence and count are read, the deltas are not needed by
// a sender that leaves the estimate to the peer.
struct TransportCc {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
    uint16_t base_sequence = 0;
    uint16_t status_count = 0;

    friend bool operator==(const TransportCc&, const TransportCc&) = default;
};

struct Other {
    uint8_t type = 0;
    uint8_t format = 0;

    friend bool operator==(const Other&, const Other&) = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, PictureLossIndication, Remb, Nack,
                            TransportCc, Other>;

// The packets of a compound packet in order. Parsing stops at the first malformed packet;
// those before it are kept.
std::vector<Packet> parse(std::span<const uint8_t> compound);

// Each appends one packet to `out`.
void write(const SenderReport& p, std::vector<uint8_t>& out);
void write(const ReceiverReport& p, std::vector<uint8_t>& out);
void write(const PictureLossIndication& p, std::vector<uint8_t>& out);
void write(const Remb& p, std::vector<uint8_t>& out);
void write(const Nack& p, std::vector<uint8_t>& out);

}  // namespace rtcp
}  // namespace platform::rtc::media
