// Data-channel goodput between two peer connections in one process (one-way with 16, 64 and
// 256 KiB messages, two-way with 64 KiB), and beside it two ceilings of the same process: plain
// loopback TCP, and loopback UDP with the 1200-byte datagrams the channel's packets travel in.
// The one-way 64 KiB case also gives the process's CPU time per megabyte delivered, and a 64-byte
// message echoed by the far end gives the channel's round trip. Run inside the network namespace:
// scripts/netns bench/rtc_throughput.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "platform/async/async.hpp"
#include "platform/rtc/api.hpp"
#include "test-support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using namespace platform::rtc;
using Clock = std::chrono::steady_clock;
using test_support::wait_until;

constexpr auto kWarmUp = 500ms;
constexpr auto kMeasure = 3s;

double mb_per_s(uint64_t bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

// What the association itself holds of a channel's buffered amount at most (its send buffer):
// sent bytes count until the peer acknowledges them.
constexpr uint64_t kAssociationBuffer = 1 << 20;

// Keeps a channel's send buffer topped up from its own context until told to stop. The refill
// comes before the buffered amount falls to what the association holds, or the association
// would run short of data to keep in flight while it waits for the event.
struct Pump : std::enable_shared_from_this<Pump> {
    std::shared_ptr<DataChannel> ch;
    platform::bytes::Bytes body;
    std::atomic<bool> running{true};

    void fill() {
        while (running && ch->buffered_amount() < kAssociationBuffer + 32 * body.size()) {
            if (!ch->send_binary(body)) {
                return;
            }
        }
    }
    void start(const Strand& context) {
        ch->set_buffered_amount_low_threshold(kAssociationBuffer + 8 * body.size());
        ch->on_buffered_amount_low([self = shared_from_this()] { self->fill(); });
        asio::post(context, [self = shared_from_this()] { self->fill(); });
    }
};

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Goodput {
    double mb_per_s = 0;
    double cpu_ms_per_mb = 0;
};

struct Counter {
    std::atomic<uint64_t> bytes{0};
};

class Pair {
  public:
    Pair(std::shared_ptr<platform::async::Runtime> runtime, const Api& api) : runtime_(runtime) {
        a_ = *runtime->block_on(api.new_peer_connection({}));
        b_ = *runtime->block_on(api.new_peer_connection({}));
        a_->on_data_channel([this](std::shared_ptr<DataChannel> ch) { arrived(ch); });
        b_->on_data_channel([this](std::shared_ptr<DataChannel> ch) { arrived(ch); });
    }
    ~Pair() {
        runtime_->block_on(a_->close());
        runtime_->block_on(b_->close());
    }

    // Whole descriptions once gathering is complete.
    bool connect() {
        auto offer = *runtime_->block_on(a_->create_offer());
        runtime_->block_on(a_->set_local_description(offer));
        if (!wait_until([&] { return a_->ice_gathering_state() == IceGatheringState::Complete; })) {
            return false;
        }
        runtime_->block_on(
            b_->set_remote_description(*runtime_->block_on(a_->local_description())));
        auto answer = *runtime_->block_on(b_->create_answer());
        runtime_->block_on(b_->set_local_description(answer));
        if (!wait_until([&] { return b_->ice_gathering_state() == IceGatheringState::Complete; })) {
            return false;
        }
        runtime_->block_on(
            a_->set_remote_description(*runtime_->block_on(b_->local_description())));
        return wait_until([&] {
            return a_->connection_state() == PeerConnectionState::Connected &&
                   b_->connection_state() == PeerConnectionState::Connected;
        });
    }

    // A channel from `a` (or `b`), counting what its far end receives.
    std::shared_ptr<DataChannel> open(bool from_a, std::shared_ptr<Counter> far_end) {
        auto& pc = from_a ? a_ : b_;
        auto ch = *runtime_->block_on(pc->create_data_channel(from_a ? "a" : "b"));
        std::shared_ptr<DataChannel> theirs;
        wait_until([&] {
            std::lock_guard lock(mu_);
            for (auto& c : arrived_) {
                if (c->label() == ch->label()) {
                    theirs = c;
                }
            }
            return theirs != nullptr;
        });
        theirs->on_message(
            [far_end](const DataChannelMessage& m) { far_end->bytes += m.data.size(); });
        wait_until([&] { return ch->ready_state() == ReadyState::Open; });
        return ch;
    }

    // The far end of a channel opened by `open`.
    std::shared_ptr<DataChannel> far_end(const std::string& label) {
        std::lock_guard lock(mu_);
        for (auto& c : arrived_) {
            if (c->label() == label) {
                return c;
            }
        }
        return nullptr;
    }

    const Strand& context(bool of_a) const { return of_a ? a_->executor() : b_->executor(); }

    // Received datagrams the receiving side dropped because its context fell behind.
    uint64_t dropped() const {
        return runtime_->block_on(a_->get_stats()).transport.packets_dropped +
               runtime_->block_on(b_->get_stats()).transport.packets_dropped;
    }

  private:
    void arrived(std::shared_ptr<DataChannel> ch) {
        std::lock_guard lock(mu_);
        arrived_.push_back(std::move(ch));
    }

    std::shared_ptr<platform::async::Runtime> runtime_;
    std::shared_ptr<PeerConnection> a_, b_;
    std::mutex mu_;
    std::vector<std::shared_ptr<DataChannel>> arrived_;
};

// Goodput summed over the directions that send.
Goodput data_channel(std::shared_ptr<platform::async::Runtime> runtime, const Api& api,
                     size_t message, bool two_way) {
    Pair pair(runtime, api);
    if (!pair.connect()) {
        std::fprintf(stderr, "peer connections did not connect\n");
        return {};
    }
    std::vector<std::shared_ptr<Pump>> pumps;
    std::vector<std::shared_ptr<Counter>> counters;
    for (bool from_a : two_way ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
        counters.push_back(std::make_shared<Counter>());
        auto pump = std::make_shared<Pump>();
        pump->ch = pair.open(from_a, counters.back());
        pump->body = platform::bytes::Bytes::copy_from(std::vector<uint8_t>(message, 0x5a));
        pumps.push_back(pump);
    }
    for (size_t i = 0; i < pumps.size(); ++i) {
        pumps[i]->start(pair.context(i == 0));
    }
    auto total = [&] {
        uint64_t n = 0;
        for (auto& c : counters) {
            n += c->bytes.load();
        }
        return n;
    };
    std::this_thread::sleep_for(kWarmUp);
    uint64_t before = total();
    double cpu_before = process_cpu_seconds();
    auto started = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    uint64_t after = total();
    double cpu = process_cpu_seconds() - cpu_before;
    auto elapsed = Clock::now() - started;
    if (uint64_t dropped = pair.dropped()) {
        std::fprintf(stderr, "(%llu received datagrams dropped)\n",
                     static_cast<unsigned long long>(dropped));
    }
    for (auto& p : pumps) {
        p->running = false;
        p->ch->on_buffered_amount_low(nullptr);
    }
    double mb = static_cast<double>(after - before) / 1e6;
    return Goodput{mb_per_s(after - before, elapsed), mb > 0 ? cpu * 1e3 / mb : 0};
}

// One 64-byte message at a time from a thread outside the runtime, as an application sends its
// requests: the far end sends each back from its message handler. The median of the samples.
double round_trip_us(std::shared_ptr<platform::async::Runtime> runtime, const Api& api) {
    constexpr size_t kRoundTrips = 2000;
    Pair pair(runtime, api);
    if (!pair.connect()) {
        std::fprintf(stderr, "peer connections did not connect\n");
        return 0;
    }
    auto unused = std::make_shared<Counter>();
    auto mine = pair.open(true, unused);
    auto theirs = pair.far_end(mine->label());
    theirs->on_message([theirs](const DataChannelMessage& m) { theirs->send_binary(m.data); });
    std::mutex mu;
    std::condition_variable cv;
    size_t replies = 0;
    mine->on_message([&](const DataChannelMessage&) {
        std::lock_guard lock(mu);
        ++replies;
        cv.notify_all();
    });
    const auto request = platform::bytes::Bytes::copy_from(std::vector<uint8_t>(64, 0x42));
    std::vector<Clock::duration> samples;
    for (size_t i = 0; i < kRoundTrips; ++i) {
        const auto started = Clock::now();
        mine->send_binary(request);
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 5s, [&] { return replies > i; })) {
            std::fprintf(stderr, "round trip lost\n");
            return 0;
        }
        samples.push_back(Clock::now() - started);
    }
    mine->on_message(nullptr);
    theirs->on_message(nullptr);
    std::sort(samples.begin(), samples.end());
    return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

// The same process writing 64 KiB chunks into a loopback TCP connection and reading them back.
double loopback_tcp() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("loopback TCP");
        return 0;
    }
    int writer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("loopback TCP connect");
        return 0;
    }
    int reader = accept(listener, nullptr, nullptr);
    std::atomic<bool> running{true};
    std::thread sender([&] {
        std::vector<char> chunk(64 * 1024, 0x5a);
        while (running && write(writer, chunk.data(), chunk.size()) > 0) {
        }
        shutdown(writer, SHUT_WR);
    });
    std::vector<char> buffer(64 * 1024);
    uint64_t bytes = 0;
    auto started = Clock::now();
    auto stop_at = started + kMeasure;
    while (Clock::now() < stop_at) {
        ssize_t n = read(reader, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        bytes += static_cast<uint64_t>(n);
    }
    auto elapsed = Clock::now() - started;
    running = false;
    while (read(reader, buffer.data(), buffer.size()) > 0) {
    }
    sender.join();
    close(writer);
    close(reader);
    close(listener);
    return mb_per_s(bytes, elapsed);
}

// Two threads of this process moving 1200-byte datagrams over loopback UDP, batched as far as
// the kernel lets a sender batch them: one super-datagram cut into 1200-byte segments (UDP GSO)
// where it is offered, else sendmmsg. The receiver takes them with recvmmsg one datagram each, as
// any reader of datagrams does; coalescing them on receive (GRO) would measure copying, not
// datagrams.
constexpr size_t kDatagram = 1200;
constexpr size_t kBatch = 32;

void send_datagrams(int fd, bool segmented, const std::atomic<bool>& running) {
    std::vector<char> data(kBatch * kDatagram, 0x5a);
    std::vector<mmsghdr> messages(kBatch);
    std::vector<iovec> parts(kBatch);
    while (running) {
        if (segmented) {
            iovec whole{data.data(), data.size()};
            msghdr header{};
            header.msg_iov = &whole;
            header.msg_iovlen = 1;
            if (sendmsg(fd, &header, 0) < 0 && errno != ENOBUFS && errno != EAGAIN) {
                return;
            }
            continue;
        }
        for (size_t i = 0; i < kBatch; ++i) {
            parts[i] = iovec{data.data() + i * kDatagram, kDatagram};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        if (sendmmsg(fd, messages.data(), kBatch, 0) < 0 && errno != ENOBUFS && errno != EAGAIN) {
            return;
        }
    }
}

struct UdpCeiling {
    double mb_per_s = 0;
    bool segmented = false;
};

UdpCeiling loopback_udp() {
    int reader = socket(AF_INET, SOCK_DGRAM, 0);
    int writer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(reader, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("loopback UDP");
        return {};
    }
    int buffer_size = 4 << 20;
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
    // A bounded wait, so the reader sees the end of the measurement even if the sender stops.
    timeval wait{0, 100000};
    setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    UdpCeiling result;
#ifdef UDP_SEGMENT
    int segment = static_cast<int>(kDatagram);
    result.segmented = setsockopt(writer, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
#endif
    std::atomic<bool> running{true};
    std::thread sender([&] { send_datagrams(writer, result.segmented, running); });
    std::vector<char> buffer(kBatch * kDatagram);
    std::vector<mmsghdr> messages(kBatch);
    std::vector<iovec> parts(kBatch);
    uint64_t bytes = 0;
    auto started = Clock::now();
    auto stop_at = started + kMeasure;
    while (Clock::now() < stop_at) {
        for (size_t i = 0; i < kBatch; ++i) {
            parts[i] = iovec{buffer.data() + i * kDatagram, kDatagram};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(reader, messages.data(), kBatch, 0, nullptr);
        for (int i = 0; i < n; ++i) {
            bytes += messages[i].msg_len;
        }
    }
    auto elapsed = Clock::now() - started;
    running = false;
    sender.join();
    close(writer);
    close(reader);
    result.mb_per_s = mb_per_s(bytes, elapsed);
    return result;
}

}  // namespace

int main() {
    auto runtime = platform::async::Runtime::create();
    // RTC_SCTP_MTU tries another SCTP packet size (the default suits every path).
    SettingEngine settings;
    if (const char* mtu = std::getenv("RTC_SCTP_MTU")) {
        settings.set_sctp_mtu(static_cast<uint32_t>(std::atoi(mtu)));
    }
    // RTC_ONLY=64k or RTC_ONLY=rtt runs that case alone, for a profile of it.
    if (const char* only = std::getenv("RTC_ONLY")) {
        Api api(runtime, settings);
        if (std::string_view(only) == "rtt") {
            std::printf("raw rtt 64B: %.1f us\n", round_trip_us(runtime, api));
        } else {
            auto g = data_channel(runtime, api, 64 * 1024, false);
            std::printf("one-way 64KiB: %.1f MB/s\ncpu per MB: %.2f ms\n", g.mb_per_s,
                        g.cpu_ms_per_mb);
        }
        runtime->shutdown(platform::async::Duration::from_secs(5));
        return 0;
    }
    Goodput one_way_64k;
    {
        Api api(runtime, settings);
        std::printf("one-way 16KiB: %.1f MB/s\n",
                    data_channel(runtime, api, 16 * 1024, false).mb_per_s);
        std::fflush(stdout);
        one_way_64k = data_channel(runtime, api, 64 * 1024, false);
        std::printf("one-way 64KiB: %.1f MB/s\n", one_way_64k.mb_per_s);
        std::printf("cpu per MB: %.2f ms\n", one_way_64k.cpu_ms_per_mb);
        std::fflush(stdout);
        std::printf("one-way 256KiB: %.1f MB/s\n",
                    data_channel(runtime, api, 256 * 1024, false).mb_per_s);
        std::fflush(stdout);
        std::printf("two-way 64KiB: %.1f MB/s\n",
                    data_channel(runtime, api, 64 * 1024, true).mb_per_s);
        std::fflush(stdout);
        std::printf("raw rtt 64B: %.1f us\n", round_trip_us(runtime, api));
        std::fflush(stdout);
    }
    std::printf("loopback TCP: %.1f MB/s\n", loopback_tcp());
    std::fflush(stdout);
    UdpCeiling udp = loopback_udp();
    std::printf("udp 1200B ceiling: %.1f MB/s\n", udp.mb_per_s);
    std::printf("udp sender batching: %s\n", udp.segmented ? "GSO" : "sendmmsg");
    std::printf("ratio one-way 64KiB/udp ceiling: %.3f\n",
                udp.mb_per_s > 0 ? one_way_64k.mb_per_s / udp.mb_per_s : 0.0);
    runtime->shutdown(platform::async::Duration::from_secs(5));
    return 0;
}
