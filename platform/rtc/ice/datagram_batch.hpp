#pragma once
// Datagrams for one address, gathered while the connection works through a burst and written in
// as few system calls as the kernel allows: a run of equal-sized datagrams leaves as one
// segmented send (UDP GSO) where the kernel offers it, and every run of a flush leaves through one
// sendmmsg. Each send costs the kernel's whole path, the peer's loopback receive and its wake-up
// included; a burst pays it once. The receiver still gets each datagram on its own, in order.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::rtc::ice {

class DatagramBatch {
  public:
    // What the batch holds at most; a datagram that does not fit beside it waits for a flush.
    static constexpr size_t kCapacityBytes = 64 * 1024;
    static constexpr size_t kMaxDatagrams = 64;

    DatagramBatch();

    // False when it does not fit beside what is held (flush, then add again) or is larger than
    // the whole batch (send it on its own).
    bool add(std::span<const uint8_t> datagram);
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }

    // Writes what is held to `fd` towards `to` and empties the batch. Datagrams the socket has
    // no room for are dropped, as a full socket buffer drops them. Returns the datagrams sent.
    size_t flush(int fd, const sockaddr* to, socklen_t to_len);
    // Empties the batch without sending.
    void clear() {
        count_ = 0;
        used_ = 0;
    }

    // Whether runs still leave as segmented sends (until the kernel refuses one).
    bool segmenting() const { return segmenting_; }

  private:
    // A run of datagrams that leaves as one message: all but the last of one size, the last no
    // larger.
    struct Run {
        size_t first = 0;
        size_t count = 0;
        size_t offset = 0;
        size_t bytes = 0;
    };
    size_t plan_runs(size_t from);
    size_t send_runs(int fd, const sockaddr* to, socklen_t to_len, size_t runs);

    std::vector<uint8_t> data_;
    std::array<uint32_t, kMaxDatagrams> sizes_{};
    std::array<size_t, kMaxDatagrams> offsets_{};
    size_t count_ = 0;
    size_t used_ = 0;
    bool segmenting_ = true;

    std::array<Run, kMaxDatagrams> runs_{};
    std::array<mmsghdr, kMaxDatagrams> messages_{};
    std::array<iovec, kMaxDatagrams> parts_{};
    struct alignas(cmsghdr) Control {
        uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::array<Control, kMaxDatagrams> controls_{};
};

}  // namespace platform::rtc::ice
