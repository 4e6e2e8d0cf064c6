#pragma once
// Byte buffers of the data path. Bytes is an immutable, shared view: copying or slicing it never
// copies data. BytesMut is a growable buffer that can hand out its filled front part (split_to,
// freeze) while it keeps writing into the rest of the same storage. Whatever was handed out never
// changes afterwards: a BytesMut writes only into the region it owns alone.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::bytes {

namespace detail {
struct Block;
}  // namespace detail

// Number of storage blocks alive in the process; lets tests see that storage is freed.
size_t live_storage_blocks();

class Bytes {
  public:
    Bytes() = default;
    Bytes(const Bytes& other) noexcept;
    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(const Bytes& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    ~Bytes();

    static Bytes copy_from(std::span<const uint8_t> data);
    static Bytes copy_from(std::string_view data);
    // Adopts the vector's storage without copying its bytes.
    static Bytes from_vector(std::vector<uint8_t>&& data);
    // Takes over `size` bytes a C library allocated with malloc and handed to us: they are
    // freed with free once the last view of them is gone (at once when `size` is 0).
    static Bytes adopt_malloced(void* data, size_t size);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* data() const { return data_; }
    uint8_t operator[](size_t i) const;  // throws std::out_of_range
    std::span<const uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // The bytes [begin, end) sharing this storage; throws std::out_of_range.
    Bytes slice(size_t begin, size_t end) const;
    // Returns the first n bytes; this keeps the rest. Throws std::out_of_range.
    Bytes split_to(size_t n);
    // Returns the bytes from n on; this keeps the first n. Throws std::out_of_range.
    Bytes split_off(size_t n);

    friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

  private:
    friend class BytesMut;
    Bytes(detail::Block* block, const uint8_t* data, size_t size) noexcept
        : block_(block), data_(data), size_(size) {}

    detail::Block* block_ = nullptr;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

class BytesMut {
  public:
    BytesMut() = default;
    BytesMut(BytesMut&& other) noexcept;
    BytesMut& operator=(BytesMut&& other) noexcept;
    BytesMut(const BytesMut&) = delete;
    BytesMut& operator=(const BytesMut&) = delete;
    ~BytesMut();

    static BytesMut with_capacity(size_t capacity);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room from the current start to the end of the region this buffer owns.
    size_t capacity() const { return capacity_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint8_t& operator[](size_t i);  // throws std::out_of_range
    uint8_t operator[](size_t i) const;
    std::span<uint8_t> span() { return {data_, size_}; }
    std::span<const uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // Makes room for at least `additional` more bytes.
    void reserve(size_t additional);
    void extend(std::span<const uint8_t> data);
    void extend(std::string_view data);
    void put_u8(uint8_t v);
    void put_u16_be(uint16_t v);
    void put_u32_be(uint32_t v);
    void put_u64_be(uint64_t v);
    void resize(size_t n, uint8_t fill = 0);
    void clear() { size_ = 0; }
    void truncate(size_t n);  // no effect when n >= size()
    // Drops the first n bytes; throws std::out_of_range.
    void advance(size_t n);

    // Returns the first n bytes as a buffer over the same storage; this keeps the rest (and the
    // room after it). Throws std::out_of_range.
    BytesMut split_to(size_t n);
    BytesMut split() { return split_to(size_); }
    // Hands the filled bytes over as an immutable view, without copying.
    Bytes freeze() &&;

  private:
    void grow(size_t needed);
    void release() noexcept;

    detail::Block* block_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    // What the buffer was first made with; new storage is never smaller, so a buffer that lent
    // out all its room comes back to its usual size on its next write.
    size_t original_capacity_ = 0;
};

}  // namespace platform::bytes
