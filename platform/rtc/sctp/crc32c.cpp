#include "platform/rtc/sctp/crc32c.hpp"

#include <cstring>

#include <usrsctp.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace platform::rtc::sctp::detail {

namespace {

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const uint8_t* p, size_t n) {
    uint64_t crc = 0xffffffffu;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        crc = _mm_crc32_u64(crc, word);
    }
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

}  // namespace platform::rtc::sctp::detail
