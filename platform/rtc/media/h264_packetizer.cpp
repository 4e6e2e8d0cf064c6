/*
 * Turns an H.264 Annex B access unit into RTP payloads. split_annexb cuts the bytes at each 00 00
 * 01 start code into NAL units, without their trailing zeros. packetize then walks the units in
 * order, and a unit too large for max_payload_ becomes FU-A fragments. Runs of small units that
 * fit together become one STAP-A, and a unit that fits alone but not with its neighbour goes out
 * as a single-unit payload. units_ is reused between calls, so the spans in it point into the
 * caller's last access unit.
 */
#include "platform/rtc/media/h264_packetizer.hpp"

#include <algorithm>
#include <cstring>

#include "platform/rtc/media/wire.hpp"

namespace platform::rtc::media {

namespace {

// The offset of the next "00 00 01" at or after `from`, or the size when there is none.
size_t find_start_code(std::span<const uint8_t> data, size_t from) {
    const uint8_t* base = data.data();
    size_t n = data.size();
    // A match needs two bytes before the 01, so the search starts two bytes on. That keeps the
    // returned start at or after `from`. For 00 00 01 65 searched from 0, memchr finds the 01 at
    // index 2, so the result is 0.
    size_t i = from + 2;
    while (i < n) {
        const void* hit = std::memchr(base + i, 1, n - i);
        if (hit == nullptr) {
            return n;
        }
        i = static_cast<const uint8_t*>(hit) - base;
        if (base[i - 1] == 0 && base[i - 2] == 0) {
            return i - 2;
        }
        ++i;
    }
    return n;
}

// A 4-byte start code 00 00 00 01 is found at its last three bytes, so its extra leading zero ends
// up at the tail of the unit before. It is removed here, together with any zero padding.
std::span<const uint8_t> trim_trailing_zeros(std::span<const uint8_t> nal) {
    size_t n = nal.size();
    while (n > 0 && nal[n - 1] == 0) {
        --n;
    }
    return nal.first(n);
}

}  // namespace

void split_annexb(std::span<const uint8_t> access_unit,
                  std::vector<std::span<const uint8_t>>& units) {
    units.clear();
    // With no start code at all, the whole buffer is taken as one unit.
    size_t start = find_start_code(access_unit, 0);
    if (start == access_unit.size()) {
        if (auto nal = trim_trailing_zeros(access_unit); !nal.empty()) {
            units.push_back(nal);
        }
        return;
    }
    // Any bytes before the first start code are never emitted.
    while (start < access_unit.size()) {
        size_t body = start + 3;
        size_t next = find_start_code(access_unit, body);
        // Empty units, such as two start codes back to back, are skipped. Every unit handed on
        // therefore has a header byte.
        auto nal = trim_trailing_zeros(access_unit.subspan(body, next - body));
        if (!nal.empty()) {
            units.push_back(nal);
        }
        start = next;
    }
}

// At least 3, so the FU-A chunk of max_payload_ - 2 is never 0 and fragment always makes progress.
H264Packetizer::H264Packetizer(size_t max_payload)
    : max_payload_(std::max<size_t>(max_payload, 3)) {}

void H264Packetizer::packetize(std::span<const uint8_t> access_unit, PacketSlots& out) {
    out.clear();
    split_annexb(access_unit, units_);
    size_t i = 0;
    while (i < units_.size()) {
        if (units_[i].size() > max_payload_) {
            fragment(units_[i++], out);
            continue;
        }
        // As many following units as fit beside this one in one STAP-A payload.
        size_t total = 1 + 2 + units_[i].size();
        size_t end = i + 1;
        while (end < units_.size() && total + 2 + units_[end].size() <= max_payload_) {
            total += 2 + units_[end].size();
            ++end;
        }
        // A STAP-A holding one unit would only add three bytes, so a lone unit is sent as it is.
        if (end - i == 1) {
            single(units_[i], out);
        } else {
            aggregate(std::span(units_).subspan(i, end - i), out);
        }
        i = end;
    }
}

void H264Packetizer::single(std::span<const uint8_t> nal, PacketSlots& out) const {
    // The whole unit, header included, becomes one payload.
    std::memcpy(out.add(nal.size()), nal.data(), nal.size());
}

// The STAP-A header carries the highest NRI of its units and F if any of them has it.
void H264Packetizer::aggregate(std::span<const std::span<const uint8_t>> nals,
                               PacketSlots& out) const {
    // The F bit is 0x80 and NRI is 0x60 of each unit's header byte.
    size_t size = 1;
    uint8_t f = 0, nri = 0;
    for (auto nal : nals) {
        size += 2 + nal.size();
        f |= nal[0] & 0x80;
        nri = std::max<uint8_t>(nri, nal[0] & 0x60);
    }
    uint8_t* p = out.add(size);
    *p++ = static_cast<uint8_t>(f | nri | kNalStapA);
    for (auto nal : nals) {
        put_u16(p, static_cast<uint16_t>(nal.size()));
        std::memcpy(p + 2, nal.data(), nal.size());
        p += 2 + nal.size();
    }
}

// The unit's own header is not sent: its F and NRI go into the indicator, its type into the
// fragment header.
void H264Packetizer::fragment(std::span<const uint8_t> nal, PacketSlots& out) const {
    // Worked example: a 250-byte unit with max_payload_ 100 gives a 249-byte body in chunks of 98.
    // That makes fragments of 98, 98 and 53 bytes. The first has the start bit 0x80 and the last
    // has the end bit 0x40.
    uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kNalFuA);
    uint8_t type = nal[0] & 0x1F;
    auto body = nal.subspan(1);
    size_t chunk = max_payload_ - 2;
    for (size_t offset = 0; offset < body.size(); offset += chunk) {
        size_t n = std::min(chunk, body.size() - offset);
        uint8_t* p = out.add(2 + n);
        p[0] = indicator;
        p[1] = static_cast<uint8_t>((offset == 0 ? 0x80 : 0) |
                                    (offset + n == body.size() ? 0x40 : 0) | type);
        std::memcpy(p + 2, body.data() + offset, n);
    }
}

}  // namespace platform::rtc::media
