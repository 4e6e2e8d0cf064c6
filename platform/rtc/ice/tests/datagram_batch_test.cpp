// Batched sends reach a real UDP socket on loopback as the datagrams that were added, each on its
// own and in order, whether runs leave segmented or (refused by the kernel) one by one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtc/ice/datagram_batch.hpp"
#include "test-support/loopback.hpp"

using platform::rtc::ice::DatagramBatch;

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct UdpPair {
    Fd sender;
    Fd receiver;
    sockaddr_storage to{};
    socklen_t to_len = 0;
};

void open_pair(int family, UdpPair& p) {
    p.sender.fd = ::socket(family, SOCK_DGRAM, 0);
    p.receiver.fd = ::socket(family, SOCK_DGRAM, 0);
    ASSERT_GE(p.sender.fd, 0);
    ASSERT_GE(p.receiver.fd, 0);
    int buffer = 4 << 20;
    ::setsockopt(p.receiver.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&p.to);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        p.to_len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&p.to);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        p.to_len = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(::bind(p.receiver.fd, reinterpret_cast<sockaddr*>(&p.to), p.to_len), 0);
    ASSERT_EQ(::getsockname(p.receiver.fd, reinterpret_cast<sockaddr*>(&p.to), &p.to_len), 0);
}

// Datagram `i` of `size` bytes, different from its neighbours in every byte position.
std::vector<uint8_t> datagram(size_t i, size_t size) {
    std::vector<uint8_t> d(size);
    for (size_t k = 0; k < size; ++k) {
        d[k] = static_cast<uint8_t>(i * 31 + k);
    }
    return d;
}

// What arrives within a bounded wait, one datagram per entry.
std::vector<std::vector<uint8_t>> receive(int fd, size_t expected) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buffer(70000);
    while (got.size() < expected) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            break;
        }
        got.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return got;
}

struct Case {
    const char* name;
    std::vector<size_t> sizes;
};

// Runs of equal sizes, a smaller datagram ending a run, a larger one starting the next, empty
// datagrams, and runs longer than one segmented send carries.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"one", {1237}},
        {"equal run", std::vector<size_t>(40, 1237)},
        {"smaller last ends the run", {1237, 1237, 100, 1237, 1237, 1237, 50, 50}},
        {"larger one starts a new run", {60, 60, 1237, 1237, 28, 1237}},
        {"empty datagrams", {0, 1237, 0, 0, 28}},
        {"more than a run's segments", std::vector<size_t>(DatagramBatch::kMaxDatagrams, 1000)},
        {"mixed handshake and records", {180, 1200, 1200, 1200, 700, 28, 1237, 1237}},
    };
    return all;
}

void check_case(const Case& c, int family, bool refuse_segmentation) {
    SCOPED_TRACE(std::string(c.name) + (family == AF_INET ? " IPv4" : " IPv6") +
                 (refuse_segmentation ? " segmentation refused" : ""));
    UdpPair p;
    open_pair(family, p);
    if (refuse_segmentation) {
        // Without checksums the kernel refuses segmented sends: the batch must fall back.
        int one = 1;
        if (family == AF_INET) {
            ASSERT_EQ(::setsockopt(p.sender.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
        } else {
            // IPv6 takes a datagram without a checksum only where the receiver agrees to it.
            ASSERT_EQ(::setsockopt(p.sender.fd, SOL_UDP, UDP_NO_CHECK6_TX, &one, sizeof one), 0);
            ASSERT_EQ(::setsockopt(p.receiver.fd, SOL_UDP, UDP_NO_CHECK6_RX, &one, sizeof one), 0);
        }
    }
    DatagramBatch batch;
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        sent.push_back(datagram(i, c.sizes[i]));
        ASSERT_TRUE(batch.add(sent.back())) << "datagram " << i;
    }
    EXPECT_EQ(batch.size(), sent.size());
    size_t reported = batch.flush(p.sender.fd, reinterpret_cast<const sockaddr*>(&p.to), p.to_len);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(reported, sent.size());
    auto got = receive(p.receiver.fd, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
    }
    if (!refuse_segmentation) {
        EXPECT_TRUE(batch.segmenting()) << "loopback takes segmented sends";
    } else if (c.sizes.size() > 1) {
        bool has_run = false;
        for (size_t i = 1; i < c.sizes.size(); ++i) {
            has_run =
                has_run || (c.sizes[i - 1] > 0 && c.sizes[i] > 0 && c.sizes[i] <= c.sizes[i - 1]);
        }
        EXPECT_EQ(batch.segmenting(), !has_run) << "a refused segmented send switches it off";
    }
}

TEST(DatagramBatch, EveryDatagramArrivesWholeAndInOrder) {
    REQUIRE_LOOPBACK_ONLY();
    for (int family : {AF_INET, AF_INET6}) {
        for (bool refuse : {false, true}) {
            for (const auto& c : cases()) {
                check_case(c, family, refuse);
            }
        }
    }
}

TEST(DatagramBatch, RefusesWhatDoesNotFitAndKeepsWhatItHolds) {
    REQUIRE_LOOPBACK_ONLY();
    DatagramBatch batch;
    std::vector<uint8_t> too_large(DatagramBatch::kCapacityBytes + 1, 1);
    EXPECT_FALSE(batch.add(too_large));
    EXPECT_TRUE(batch.empty());

    // By count.
    auto small = datagram(0, 10);
    for (size_t i = 0; i < DatagramBatch::kMaxDatagrams; ++i) {
        ASSERT_TRUE(batch.add(small));
    }
    EXPECT_FALSE(batch.add(small));
    batch.clear();

    // By bytes: what was taken before the refusal still goes out, intact.
    UdpPair p;
    open_pair(AF_INET, p);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0;; ++i) {
        auto d = datagram(i, 9000);
        if (!batch.add(d)) {
            break;
        }
        sent.push_back(std::move(d));
    }
    EXPECT_EQ(sent.size(), DatagramBatch::kCapacityBytes / 9000);
    batch.flush(p.sender.fd, reinterpret_cast<const sockaddr*>(&p.to), p.to_len);
    auto got = receive(p.receiver.fd, sent.size());
    EXPECT_EQ(got, sent);
}

}  // namespace
