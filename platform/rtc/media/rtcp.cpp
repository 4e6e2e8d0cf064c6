/*
 * Reads and writes the RTCP packets the video track handles. parse walks a compound packet by the
 * common header's length field, strips padding, and hands each body to read_one, which picks the
 * variant from the packet type and the five-bit count or format field. Each write overload appends
 * a common header through begin, then the body, and then patches the length with finish once the
 * size is known.
 */
#include "platform/rtc/media/rtcp.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/rtc/media/wire.hpp"

namespace platform::rtc::media::rtcp {

namespace {

constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtTransportCc = 15;
constexpr uint8_t kFmtPli = 1;
constexpr uint8_t kFmtAfb = 15;
constexpr size_t kReportBlockSize = 24;

ReportBlock read_block(const uint8_t* p) {
    ReportBlock b;
    b.ssrc = get_u32(p);
    b.fraction_lost = p[4];
    uint32_t lost = get_u24(p + 5);
    // Shifting left then right sign-extends the 24 bits: 0xFFFFFF becomes -1.
    b.cumulative_lost = static_cast<int32_t>(lost << 8) >> 8;
    b.highest_sequence = get_u32(p + 8);
    b.jitter = get_u32(p + 12);
    b.last_sr = get_u32(p + 16);
    b.delay_since_last_sr = get_u32(p + 20);
    return b;
}

bool read_blocks(std::span<const uint8_t> body, size_t count, std::vector<ReportBlock>& out) {
    // The count comes from the header's five bits, so there are at most 31 blocks; bytes after
    // them are ignored.
    if (body.size() < count * kReportBlockSize) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        out.push_back(read_block(body.data() + i * kReportBlockSize));
    }
    return true;
}

// `body` follows the 4-byte common header.
std::optional<Packet> read_one(uint8_t type, uint8_t count, std::span<const uint8_t> body) {
    switch (type) {
        case kSenderReport: {
            if (body.size() < 24) {
                return std::nullopt;
            }
            SenderReport sr;
            sr.ssrc = get_u32(&body[0]);
            sr.ntp_time = uint64_t{get_u32(&body[4])} << 32 | get_u32(&body[8]);
            sr.rtp_time = get_u32(&body[12]);
            sr.packet_count = get_u32(&body[16]);
            sr.octet_count = get_u32(&body[20]);
            if (!read_blocks(body.subspan(24), count, sr.reports)) {
                return std::nullopt;
            }
            return sr;
        }
        case kReceiverReport: {
            if (body.size() < 4) {
                return std::nullopt;
            }
            ReceiverReport rr;
            rr.ssrc = get_u32(&body[0]);
            if (!read_blocks(body.subspan(4), count, rr.reports)) {
                return std::nullopt;
            }
            return rr;
        }
        // Both feedback types start with sender and media SSRC, which are read once below.
        case kTransportFeedback:
        case kPayloadFeedback:
            break;
        default:
            return Other{type, count};
    }
    if (body.size() < 8) {
        return std::nullopt;
    }
    uint32_t sender = get_u32(&body[0]);
    uint32_t media = get_u32(&body[4]);
    auto fci = body.subspan(8);
    if (type == kTransportFeedback && count == kFmtNack) {
        Nack n{sender, media, {}};
        // Each FCI entry is a 16-bit PID and a 16-bit bitmask; a trailing partial entry is
        // ignored.
        for (size_t o = 0; o + 4 <= fci.size(); o += 4) {
            uint16_t pid = get_u16(&fci[o]);
            uint16_t blp = get_u16(&fci[o + 2]);
            n.lost.push_back(pid);
            for (int bit = 0; bit < 16; ++bit) {
                if (blp & (1u << bit)) {
                    // Bit n marks PID + n + 1, wrapping modulo 65536: PID 65535 with bit 0 set
                    // adds 0.
                    n.lost.push_back(static_cast<uint16_t>(pid + bit + 1));
                }
            }
        }
        return n;
    }
    if (type == kTransportFeedback && count == kFmtTransportCc) {
        if (fci.size() < 4) {
            return std::nullopt;
        }
        return TransportCc{sender, media, get_u16(&fci[0]), get_u16(&fci[2])};
    }
    // A PLI carries no FCI, so nothing after the two SSRCs is read.
    if (type == kPayloadFeedback && count == kFmtPli) {
        return PictureLossIndication{sender, media};
    }
    // The four bytes are compared against the ASCII letters; the literal's terminating zero is not
    // reached.
    if (type == kPayloadFeedback && count == kFmtAfb && fci.size() >= 8 &&
        std::equal(fci.begin(), fci.begin() + 4, "REMB")) {
        size_t n = fci[4];
        // The SSRC count in byte 4 needs 4 bytes for each SSRC after the 8-byte start of the FCI.
        if (fci.size() < 8 + 4 * n) {
            return std::nullopt;
        }
        uint8_t exponent = fci[5] >> 2;
        // Six bits of exponent, then 18 of mantissa across the rest of byte 5 and bytes 6 and 7.
        uint32_t mantissa = (fci[5] & 0x03) << 16 | get_u16(&fci[6]);
        Remb r{sender, std::ldexp(static_cast<float>(mantissa), exponent), {}};
        for (size_t i = 0; i < n; ++i) {
            r.ssrcs.push_back(get_u32(&fci[8 + 4 * i]));
        }
        return r;
    }
    return Other{type, count};
}

// Appends the common header; returns its offset so the length can be set at the end.
size_t begin(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
    size_t at = out.size();
    // 0x80 sets version 2; the low five bits hold the count or format, and the length is left zero
    // for finish.
    out.insert(out.end(), {static_cast<uint8_t>(0x80 | (count & 0x1F)), type, 0, 0});
    return at;
}

void finish(std::vector<uint8_t>& out, size_t at) {
    // Length is the packet's size in 32-bit words less one: a sender report without blocks is 28
    // bytes, so 6.
    put_u16(&out[at + 2], static_cast<uint16_t>((out.size() - at) / 4 - 1));
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    out.resize(out.size() + 4);
    put_u32(&out[out.size() - 4], v);
}

void append_blocks(std::vector<uint8_t>& out, const std::vector<ReportBlock>& blocks) {
    for (const auto& b : blocks) {
        append_u32(out, b.ssrc);
        append_u32(out, uint32_t{b.fraction_lost} << 24 |
                            (static_cast<uint32_t>(b.cumulative_lost) & 0xFFFFFF));
        append_u32(out, b.highest_sequence);
        append_u32(out, b.jitter);
        append_u32(out, b.last_sr);
        append_u32(out, b.delay_since_last_sr);
    }
}

}  // namespace

std::vector<Packet> parse(std::span<const uint8_t> compound) {
    std::vector<Packet> packets;
    size_t offset = 0;
    while (offset + 4 <= compound.size()) {
        const uint8_t* h = &compound[offset];
        // Anything but version 2 ends the parse, as does a length reaching past the buffer.
        if ((h[0] >> 6) != 2) {
            break;
        }
        size_t length = 4 * (size_t{get_u16(h + 2)} + 1);
        if (offset + length > compound.size()) {
            break;
        }
        auto body = compound.subspan(offset + 4, length - 4);
        if (h[0] & 0x20) {  // padding at the end of this packet
            // The last byte counts the padding bytes, itself included; a count larger than the
            // body ends the parse.
            uint8_t pad = body.empty() ? 0 : body.back();
            if (pad > body.size()) {
                break;
            }
            body = body.first(body.size() - pad);
        }
        // The low five bits are the report count or the feedback format, depending on the type.
        auto packet = read_one(h[1], h[0] & 0x1F, body);
        if (!packet) {
            break;
        }
        packets.push_back(std::move(*packet));
        offset += length;
    }
    return packets;
}

void write(const SenderReport& p, std::vector<uint8_t>& out) {
    size_t at = begin(out, static_cast<uint8_t>(p.reports.size()), kSenderReport);
    append_u32(out, p.ssrc);
    append_u32(out, static_cast<uint32_t>(p.ntp_time >> 32));
    append_u32(out, static_cast<uint32_t>(p.ntp_time));
    append_u32(out, p.rtp_time);
    append_u32(out, p.packet_count);
    append_u32(out, p.octet_count);
    append_blocks(out, p.reports);
    finish(out, at);
}

void write(const ReceiverReport& p, std::vector<uint8_t>& out) {
    size_t at = begin(out, static_cast<uint8_t>(p.reports.size()), kReceiverReport);
    append_u32(out, p.ssrc);
    append_blocks(out, p.reports);
    finish(out, at);
}

void write(const PictureLossIndication& p, std::vector<uint8_t>& out) {
    size_t at = begin(out, kFmtPli, kPayloadFeedback);
    append_u32(out, p.sender_ssrc);
    append_u32(out, p.media_ssrc);
    finish(out, at);
}

// The smallest exponent whose mantissa fits in 18 bits.
void write(const Remb& p, std::vector<uint8_t>& out) {
    size_t at = begin(out, kFmtAfb, kPayloadFeedback);
    append_u32(out, p.sender_ssrc);
    // The media SSRC field is zero for REMB; the SSRCs it covers follow the mantissa.
    append_u32(out, 0);
    out.insert(out.end(), {'R', 'E', 'M', 'B'});
    double bitrate = std::max(0.0, static_cast<double>(p.bitrate));
    uint8_t exponent = 0;
    // 1000000 halves twice to 250000, which is under 2^18, so it goes out as mantissa 250000 with
    // exponent 2.
    while (exponent < 63 && bitrate >= static_cast<double>(1u << 18)) {
        bitrate /= 2;
        ++exponent;
    }
    // Truncation drops the fraction, so encoding can round the rate down.
    auto mantissa = static_cast<uint32_t>(bitrate);
    out.push_back(static_cast<uint8_t>(p.ssrcs.size()));
    out.push_back(static_cast<uint8_t>(exponent << 2 | (mantissa >> 16 & 0x03)));
    out.push_back(static_cast<uint8_t>(mantissa >> 8));
    out.push_back(static_cast<uint8_t>(mantissa));
    for (uint32_t s : p.ssrcs) {
        append_u32(out, s);
    }
    finish(out, at);
}

// Lost sequence numbers grouped into (first, bitmask of the 16 after it) pairs.
void write(const Nack& p, std::vector<uint8_t>& out) {
    size_t at = begin(out, kFmtNack, kTransportFeedback);
    append_u32(out, p.sender_ssrc);
    append_u32(out, p.media_ssrc);
    size_t i = 0;
    while (i < p.lost.size()) {
        uint16_t pid = p.lost[i++];
        uint16_t blp = 0;
        while (i < p.lost.size()) {
            // Distance is taken modulo 65536, so 65535 then 0 is distance 1; a duplicate or a gap
            // over 16 starts a new pair. Lost 100, 101, 117 give the pairs (100, bit 0) and (117,
            // 0).
            auto distance = static_cast<uint16_t>(p.lost[i] - pid);
            if (distance == 0 || distance > 16) {
                break;
            }
            blp |= static_cast<uint16_t>(1u << (distance - 1));
            ++i;
        }
        out.resize(out.size() + 4);
        put_u16(&out[out.size() - 4], pid);
        put_u16(&out[out.size() - 2], blp);
    }
    finish(out, at);
}

}  // namespace platform::rtc::media::rtcp
