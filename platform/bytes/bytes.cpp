/*
 * Bytes and BytesMut share reference-counted Blocks: each holder owns one reference, retain adds
 * one when a view is shared, and release frees the block on the last one. A BytesMut writes only
 * between data_ and data_ + capacity_. split_to and freeze hand the filled front out as new
 * holders of the same block. grow reuses the block once the buffer is its only holder, or else
 * copies into a fresh one.
 */
#include "platform/bytes/bytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform::bytes {

namespace detail {

// One allocation per block: this header, then the bytes (unless they were adopted).
struct Block {
    // The creator holds the first reference.
    std::atomic<size_t> refs{1};
    // Size of the whole storage from bytes on, including parts already lent out; grow checks this
    // before reusing the block.
    size_t capacity = 0;
    uint8_t* bytes = nullptr;
    // When set, bytes points into this vector's buffer, which the Block destructor frees.
    std::vector<uint8_t> adopted;
    void* malloced = nullptr;  // adopted from malloc: goes back to free
};

}  // namespace detail

namespace {

using detail::Block;

// Relaxed: it only feeds live_storage_blocks.
std::atomic<size_t> g_live_blocks{0};

Block* allocate(size_t capacity) {
    // Header and bytes come from one allocation, with bytes just past the Block; capacity 0 gives
    // a bare header for the adopting constructors.
    void* memory = ::operator new(sizeof(Block) + capacity);
    auto* block = new (memory) Block;
    block->capacity = capacity;
    block->bytes = reinterpret_cast<uint8_t*>(block + 1);
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void retain(Block* block) {
    if (block) {
        block->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

void release(Block* block) {
    // fetch_sub returns the count before it, so 1 means this was the last reference.
    if (block && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // free of a null pointer does nothing, so blocks that were not malloced pass here too.
        std::free(block->malloced);
        block->~Block();
        ::operator delete(block);
        g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Nobody else can take a new reference without holding one, so a count of 1 stays 1.
bool is_unique(const Block* block) {
    return block->refs.load(std::memory_order_acquire) == 1;
}

void check_range(size_t begin, size_t end, size_t size, const char* what) {
    // Also catches an index whose end wraps: operator[] with i = SIZE_MAX passes end 0, and begin
    // > end throws.
    if (begin > end || end > size) {
        throw std::out_of_range(std::string(what) + ": range " + std::to_string(begin) + ".." +
                                std::to_string(end) + " outside " + std::to_string(size) +
                                " bytes");
    }
}

}  // namespace

size_t live_storage_blocks() {
    return g_live_blocks.load(std::memory_order_relaxed);
}

// ---- Bytes

Bytes::Bytes(const Bytes& other) noexcept
    : block_(other.block_), data_(other.data_), size_(other.size_) {
    retain(block_);
}

Bytes::Bytes(Bytes&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Bytes& Bytes::operator=(const Bytes& other) noexcept {
    // The copy retains before the move releases the old block, which keeps the storage alive when
    // both already share it.
    Bytes copy(other);
    return *this = std::move(copy);
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
    // A self-move would otherwise release the block and then keep its pointer.
    if (this != &other) {
        release(block_);
        block_ = std::exchange(other.block_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Bytes::~Bytes() {
    release(block_);
}

Bytes Bytes::copy_from(std::span<const uint8_t> data) {
    if (data.empty()) {
        return {};
    }
    Block* block = allocate(data.size());
    std::memcpy(block->bytes, data.data(), data.size());
    return Bytes(block, block->bytes, data.size());
}

Bytes Bytes::copy_from(std::string_view data) {
    return copy_from(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Bytes Bytes::from_vector(std::vector<uint8_t>&& data) {
    if (data.empty()) {
        return {};
    }
    // The vector's buffer becomes the bytes and lives as long as the Block does.
    Block* block = allocate(0);
    block->adopted = std::move(data);
    block->bytes = block->adopted.data();
    block->capacity = block->adopted.size();
    return Bytes(block, block->bytes, block->capacity);
}

Bytes Bytes::adopt_malloced(void* data, size_t size) {
    if (size == 0) {
        std::free(data);
        return {};
    }
    Block* block = allocate(0);
    block->malloced = data;
    block->bytes = static_cast<uint8_t*>(data);
    block->capacity = size;
    return Bytes(block, block->bytes, size);
}

uint8_t Bytes::operator[](size_t i) const {
    check_range(i, i + 1, size_, "Bytes index");
    return data_[i];
}

Bytes Bytes::slice(size_t begin, size_t end) const {
    check_range(begin, end, size_, "Bytes::slice");
    // An empty slice holds no block, so it never keeps storage alive.
    if (begin == end) {
        return {};
    }
    retain(block_);
    return Bytes(block_, data_ + begin, end - begin);
}

Bytes Bytes::split_to(size_t n) {
    // E.g. size 10, split_to(4): head views bytes 0..4 and this views 4..10. The block ends up
    // with one more reference.
    Bytes head = slice(0, n);
    *this = slice(n, size_);
    return head;
}

Bytes Bytes::split_off(size_t n) {
    Bytes tail = slice(n, size_);
    *this = slice(0, n);
    return tail;
}

// ---- BytesMut

BytesMut::BytesMut(BytesMut&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      original_capacity_(other.original_capacity_) {}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        original_capacity_ = other.original_capacity_;
    }
    return *this;
}

BytesMut::~BytesMut() {
    release();
}

void BytesMut::release() noexcept {
    platform::bytes::release(block_);
    block_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

BytesMut BytesMut::with_capacity(size_t capacity) {
    BytesMut buf;
    buf.original_capacity_ = capacity;
    if (capacity > 0) {
        buf.block_ = allocate(capacity);
        buf.data_ = buf.block_->bytes;
        buf.capacity_ = capacity;
    }
    return buf;
}

uint8_t& BytesMut::operator[](size_t i) {
    check_range(i, i + 1, size_, "BytesMut index");
    return data_[i];
}

uint8_t BytesMut::operator[](size_t i) const {
    check_range(i, i + 1, size_, "BytesMut index");
    return data_[i];
}

void BytesMut::reserve(size_t additional) {
    if (capacity_ - size_ >= additional) {
        return;
    }
    // Keeps size_ + additional at most half of SIZE_MAX, so the sum passed to grow cannot wrap.
    if (additional > std::numeric_limits<size_t>::max() / 2 - size_) {
        throw std::length_error("BytesMut::reserve: capacity overflow");
    }
    grow(size_ + additional);
}

void BytesMut::grow(size_t needed) {
    if (block_ && is_unique(block_) && block_->capacity >= needed) {
        // Sole owner: the parts handed out are gone, so the whole block is ours to reuse.
        std::memmove(block_->bytes, data_, size_);
        data_ = block_->bytes;
        capacity_ = block_->capacity;
        return;
    }
    // E.g. capacity 64 holding 60, reserve(10): needed 70, so the new capacity is max(70, 128,
    // original).
    size_t new_capacity = std::max({needed, 2 * capacity_, original_capacity_});
    Block* block = allocate(new_capacity);
    if (size_ > 0) {
        std::memcpy(block->bytes, data_, size_);
    }
    // Released only after the copy. Other holders, such as a frozen Bytes or a split head, keep
    // their reference and their unchanged bytes.
    platform::bytes::release(block_);
    block_ = block;
    data_ = block->bytes;
    capacity_ = new_capacity;
}

void BytesMut::extend(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    reserve(data.size());
    std::memcpy(data_ + size_, data.data(), data.size());
    size_ += data.size();
}

void BytesMut::extend(std::string_view data) {
    extend(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void BytesMut::put_u8(uint8_t v) {
    extend(std::span(&v, 1));
}

namespace {
template <class T>
void put_be(BytesMut& buf, T v) {
    uint8_t out[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Most significant byte first: 0xBEEF gives 0xBE, 0xEF.
        out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    }
    buf.extend(std::span<const uint8_t>(out, sizeof(T)));
}
}  // namespace

void BytesMut::put_u16_be(uint16_t v) {
    put_be(*this, v);
}
void BytesMut::put_u32_be(uint32_t v) {
    put_be(*this, v);
}
void BytesMut::put_u64_be(uint64_t v) {
    put_be(*this, v);
}

void BytesMut::resize(size_t n, uint8_t fill) {
    if (n > size_) {
        reserve(n - size_);
        std::memset(data_ + size_, fill, n - size_);
    }
    size_ = n;
}

void BytesMut::truncate(size_t n) {
    size_ = std::min(size_, n);
}

void BytesMut::advance(size_t n) {
    check_range(0, n, size_, "BytesMut::advance");
    if (n == 0) {
        return;
    }
    data_ += n;
    size_ -= n;
    // The region's end stays put, so the room shrinks by as much as the start moves.
    capacity_ -= n;
    if (capacity_ == 0) {
        release();  // nothing left to write into: do not pin the storage
    }
}

BytesMut BytesMut::split_to(size_t n) {
    check_range(0, n, size_, "BytesMut::split_to");
    BytesMut head;
    head.original_capacity_ = original_capacity_;
    if (n == 0) {
        return head;
    }
    // Taken before advance, which releases this buffer's reference when n uses up all its room.
    retain(block_);
    head.block_ = block_;
    head.data_ = data_;
    head.size_ = n;
    // The head's room ends at its last byte, so any write to it goes through grow. While this
    // still holds the block, grow finds it shared and copies.
    head.capacity_ = n;
    advance(n);
    return head;
}

Bytes BytesMut::freeze() && {
    if (size_ == 0) {
        release();
        return {};
    }
    // The view takes over this buffer's reference. block_ is cleared first, so release() only
    // resets the fields.
    Bytes frozen(block_, data_, size_);
    block_ = nullptr;
    release();
    return frozen;
}

}  // namespace platform::bytes
