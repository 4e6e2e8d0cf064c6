#include "platform/rtc/ice/datagram_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace platform::rtc::ice {

namespace {

// The kernel's limits on one segmented send: its segment count, and its payload within one
// UDP datagram's length field (IPv4's headers being the larger share).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507;

bool transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

DatagramBatch::DatagramBatch() : data_(kCapacityBytes) {}

bool DatagramBatch::add(std::span<const uint8_t> datagram) {
    if (count_ == kMaxDatagrams || datagram.size() > kCapacityBytes - used_) {
        return false;
    }
    // An empty span may carry no pointer at all, which memcpy must not be given.
    if (!datagram.empty()) {
        std::memcpy(data_.data() + used_, datagram.data(), datagram.size());
    }
    offsets_[count_] = used_;
    sizes_[count_] = static_cast<uint32_t>(datagram.size());
    used_ += datagram.size();
    ++count_;
    return true;
}

// Cuts the datagrams from `from` on into runs; returns how many.
size_t DatagramBatch::plan_runs(size_t from) {
    size_t runs = 0;
    size_t i = from;
    while (i < count_) {
        Run run{i, 1, offsets_[i], sizes_[i]};
        const size_t segment = sizes_[i];
        ++i;
        // A datagram of the segment's size may follow; a smaller one ends the run. An empty one
        // cannot be a segment: it would vanish into the run.
        while (segmenting_ && segment > 0 && i < count_ && run.count < kMaxSegments &&
               sizes_[i] > 0 && sizes_[i] <= segment &&
               run.bytes + sizes_[i] <= kMaxSegmentedBytes) {
            run.bytes += sizes_[i];
            ++run.count;
            bool last = sizes_[i] < segment;
            ++i;
            if (last) {
                break;
            }
        }
        runs_[runs++] = run;
    }
    return runs;
}

size_t DatagramBatch::send_runs(int fd, const sockaddr* to, socklen_t to_len, size_t runs) {
    for (size_t r = 0; r < runs; ++r) {
        const Run& run = runs_[r];
        parts_[r] = iovec{data_.data() + run.offset, run.bytes};
        msghdr& header = messages_[r].msg_hdr;
        header = msghdr{};
        header.msg_name = const_cast<sockaddr*>(to);
        header.msg_namelen = to_len;
        header.msg_iov = &parts_[r];
        header.msg_iovlen = 1;
        messages_[r].msg_len = 0;
        if (run.count > 1) {
            header.msg_control = controls_[r].bytes;
            header.msg_controllen = sizeof controls_[r].bytes;
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            auto segment = static_cast<uint16_t>(sizes_[run.first]);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
    }
    size_t sent_runs = 0;
    size_t datagrams = 0;
    while (sent_runs < runs) {
        int n = ::sendmmsg(fd, &messages_[sent_runs], static_cast<unsigned>(runs - sent_runs),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            for (int k = 0; k < n; ++k) {
                datagrams += runs_[sent_runs + static_cast<size_t>(k)].count;
            }
            sent_runs += static_cast<size_t>(n);
            continue;
        }
        int error = n < 0 ? errno : EIO;
        if (error == EINTR) {
            continue;
        }
        if (transient(error)) {
            break;  // the socket is full: the rest is lost, as it would be one by one
        }
        if (runs_[sent_runs].count > 1 && segmenting_) {
            // The path cannot segment (no checksum offload, an old kernel): send the rest of the
            // batch one datagram at a time from now on.
            segmenting_ = false;
            size_t again = plan_runs(runs_[sent_runs].first);
            return datagrams + send_runs(fd, to, to_len, again);
        }
        ++sent_runs;  // this datagram cannot go (no route, say): the others still may
    }
    return datagrams;
}

size_t DatagramBatch::flush(int fd, const sockaddr* to, socklen_t to_len) {
    size_t sent = 0;
    if (count_ > 0) {
        sent = send_runs(fd, to, to_len, plan_runs(0));
    }
    clear();
    return sent;
}

}  // namespace platform::rtc::ice
