#pragma once
// Network byte order readers, the counterparts of BytesMut's put_*_be writers. Every read is
// bounds-checked: a length field read from the peer must never carry a read past the buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace platform::bytes {

namespace detail {

template <typename T>
T read_be(std::span<const uint8_t> data, size_t offset) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) {
        throw std::out_of_range("big-endian read past the end of the buffer");
    }
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        v = static_cast<T>(v << 8 | data[offset + i]);
    }
    return v;
}

}  // namespace detail

// The value whose first byte is data[offset]; throws std::out_of_range when the buffer ends
// before its last byte.
inline uint16_t read_u16_be(std::span<const uint8_t> data, size_t offset = 0) {
    return detail::read_be<uint16_t>(data, offset);
}
inline uint32_t read_u32_be(std::span<const uint8_t> data, size_t offset = 0) {
    return detail::read_be<uint32_t>(data, offset);
}
inline uint64_t read_u64_be(std::span<const uint8_t> data, size_t offset = 0) {
    return detail::read_be<uint64_t>(data, offset);
}

}  // namespace platform::bytes
