#include "platform/rtc/sctp/crc32c.hpp"

#include <cstring>

#include <usrsctp.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace platform::rtc::sctp::detail {

namespace {

#if defined(__x86_64__)
// The CRC32 instruction takes three cycles but can start one per cycle: three independent runs
// over three blocks of a packet, joined at the end, go nearly three times as fast as one run.
// Joining shifts a run's value past the kBlock zero bytes the next block stands for.
constexpr size_t kBlock = 128;
constexpr uint32_t kPolynomial = 0x82f63b78;  // reflected

// The raw register after kBlock zero bytes, for any register value: linear, so four tables of
// what each byte of the register turns into.
struct ShiftTables {
    uint32_t byte[4][256];

    ShiftTables() : byte{} {
        uint32_t basis[32];
        for (int bit = 0; bit < 32; ++bit) {
            uint32_t r = 1u << bit;
            for (size_t i = 0; i < 8 * kBlock; ++i) {
                r = (r >> 1) ^ (kPolynomial & (0u - (r & 1u)));
            }
            basis[bit] = r;
        }
        for (int k = 0; k < 4; ++k) {
            for (uint32_t n = 0; n < 256; ++n) {
                uint32_t out = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    if (n & (1u << bit)) {
                        out ^= basis[8 * k + bit];
                    }
                }
                byte[k][n] = out;
            }
        }
    }

    uint32_t shift(uint32_t crc) const {
        return byte[0][crc & 0xff] ^ byte[1][(crc >> 8) & 0xff] ^ byte[2][(crc >> 16) & 0xff] ^
               byte[3][crc >> 24];
    }
};

const ShiftTables& shift_tables() {
    static const ShiftTables tables;
    return tables;
}

__attribute__((target("sse4.2"))) uint64_t crc32c_words(uint64_t crc, const uint8_t* p,
                                                        size_t words) {
    for (size_t i = 0; i < words; ++i, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        crc = _mm_crc32_u64(crc, word);
    }
    return crc;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const uint8_t* p, size_t n) {
    uint64_t crc = 0xffffffffu;
    if (n >= 3 * kBlock) {
        const ShiftTables& tables = shift_tables();
        for (; n >= 3 * kBlock; p += 3 * kBlock, n -= 3 * kBlock) {
            uint64_t crc1 = 0;
            uint64_t crc2 = 0;
            for (size_t i = 0; i < kBlock; i += 8) {
                uint64_t w0;
                uint64_t w1;
                uint64_t w2;
                std::memcpy(&w0, p + i, 8);
                std::memcpy(&w1, p + kBlock + i, 8);
                std::memcpy(&w2, p + 2 * kBlock + i, 8);
                crc = _mm_crc32_u64(crc, w0);
                crc1 = _mm_crc32_u64(crc1, w1);
                crc2 = _mm_crc32_u64(crc2, w2);
            }
            crc = tables.shift(static_cast<uint32_t>(crc)) ^ crc1;
            crc = tables.shift(static_cast<uint32_t>(crc)) ^ crc2;
        }
    }
    crc = crc32c_words(crc, p, n / 8);
    p += n / 8 * 8;
    n %= 8;
    auto c = static_cast<uint32_t>(crc);
    for (; n > 0; ++p, --n) {
        c = _mm_crc32_u8(c, *p);
    }
    return ~c;
}

bool has_sse42() {
    static const bool supported = __builtin_cpu_supports("sse4.2");
    return supported;
}
#endif

}  // namespace

uint32_t crc32c(std::span<const uint8_t> data) {
#if defined(__x86_64__)
    if (has_sse42()) {
        return crc32c_sse42(data.data(), data.size());
    }
#endif
    return usrsctp_crc32c(const_cast<uint8_t*>(data.data()), data.size());
}

void fill_checksum(std::span<uint8_t> packet) {
    if (packet.size() < sizeof(sctp_common_header)) {
        return;
    }
    auto* header = reinterpret_cast<sctp_common_header*>(packet.data());
    header->crc32c = 0;
    uint32_t crc = crc32c(packet);
    std::memcpy(&header->crc32c, &crc, sizeof crc);
}

}  // namespace platform::rtc::sctp::detail
