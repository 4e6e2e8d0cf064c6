// How many 100 KB frames (the size of a 1080p key frame) one video track can packetise into
// H.264 RTP packets, run through its interceptors (NACK history, sender reports, transport-wide
// sequence numbers), protect with SRTP and send as UDP datagrams on loopback, on one thread.
// Beside it, as the ceiling, the same bytes sent as plain 1200-byte datagrams on the same
// socket. Run inside the network namespace: scripts/netns build/bench/video_send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/rtc/media/header_extensions.hpp"
#include "platform/rtc/media/rtp_sender.hpp"
#include "test-support/video_setup.hpp"

namespace {

using namespace platform::rtc;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrameSize = 100 * 1000;
constexpr auto kMeasure = std::chrono::seconds(3);

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// SPS, PPS and one slice filling the frame, with no start code inside it.
std::vector<uint8_t> make_frame() {
    std::vector<uint8_t> f = {0, 0, 0, 1,    0x67, 0x42, 0xE0, 0x1F, 0xDA, 0x01, 0x40, 0,
                              0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65};
    std::mt19937 rng(7);
    while (f.size() < kFrameSize) {
        f.push_back(static_cast<uint8_t>(1 + rng() % 255));
    }
    return f;
}

// A UDP socket connected to a loopback receiver that a thread of its own drains.
struct Loopback {
    int tx = -1, rx = -1;
    std::atomic<bool> running{true};
    std::atomic<uint64_t> received{0};
    std::thread drain;

    Loopback() {
        rx = ::socket(AF_INET, SOCK_DGRAM, 0);
        tx = ::socket(AF_INET, SOCK_DGRAM, 0);
        int big = 8 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        timeval tv{0, 100000};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
        ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
        drain = std::thread([this] {
            uint8_t buf[2048];
            while (running) {
                if (::recv(rx, buf, sizeof buf, 0) > 0) {
                    received.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    ~Loopback() {
        running = false;
        drain.join();
        ::close(tx);
        ::close(rx);
    }
    bool send(std::span<const uint8_t> p) const { return ::send(tx, p.data(), p.size(), 0) > 0; }
};

struct Result {
    double fps = 0;
    double mbit_s = 0;
    double cpu_share = 0;  // of the sending thread's wall time
};

template <class SendFrame>
Result measure(SendFrame send_frame) {
    for (int i = 0; i < 50; ++i) {
        send_frame();
    }
    uint64_t frames = 0;
    auto start = Clock::now();
    double cpu0 = thread_cpu_seconds();
    while (Clock::now() - start < kMeasure) {
        send_frame();
        ++frames;
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = thread_cpu_seconds() - cpu0;
    return {static_cast<double>(frames) / wall,
            static_cast<double>(frames * kFrameSize) * 8 / wall / 1e6, cpu / wall};
}

}  // namespace

int main() {
    asio::io_context io;  // the sender's context; everything here runs on this one thread
    auto frame = make_frame();
    Loopback net;

    // Ceiling: the frame's bytes as plain datagrams of the same size as the video packets.
    constexpr size_t kDatagram = 1200;
    auto plain = measure([&] {
        for (size_t o = 0; o < frame.size(); o += kDatagram) {
            net.send(std::span(frame).subspan(o, std::min(kDatagram, frame.size() - o)));
        }
    });

    auto setup = test_support::h264_media_setup();
    auto track = std::make_shared<media::TrackLocalStaticSample>(test_support::h264_capability(),
                                                                 "video-bench", "tessel-stream");
    auto sender = media::RtpSender::create(io.get_executor(), track);
    std::vector<uint8_t> keys(media::kSrtpKeyingMaterialSize, 0x42);
    auto srtp = media::SrtpSession::create(keys, true);
    if (!srtp) {
        std::fprintf(stderr, "SRTP: %s\n", srtp.error().c_str());
        return 1;
    }
    media::StreamInfo stream;
    stream.payload_type = 96;
    stream.clock_rate = 90000;
    stream.feedback = test_support::h264_capability().rtcp_feedback;
    stream.extensions = {{std::string(media::kPlayoutDelayUri), 1},
                         {std::string(media::kTransportCcUri), 2}};
    sender->start(stream, setup.interceptors, srtp->get(),
                  [&](std::span<const uint8_t> p) { return net.send(p); });
    media::Sample sample{frame, std::chrono::system_clock::now(), std::chrono::milliseconds(33)};
    std::vector<media::SampleExtension> hint = {
        {std::string(media::kPlayoutDelayUri), media::playout_delay_extension({0, 10}, 0)}};
    bool failed = false;
    uint64_t samples = 0;
    auto video = measure([&] {
        ++samples;
        if (!sender->send_sample(sample, hint)) {
            failed = true;
        }
    });
    auto counters = sender->counters();
    sender->stop();

    std::printf("plain UDP, %zu-byte datagrams: %.0f frames/s, %.0f Mbit/s (%.0f%% of a core)\n",
                kDatagram, plain.fps, plain.mbit_s, plain.cpu_share * 100);
    std::printf(
        "video track (H.264 RTP + SRTP + interceptors): %.0f Mbit/s, %.2f of plain UDP, "
        "%.0f%% of a core, %.1f packets/frame\n",
        video.mbit_s, video.fps / plain.fps, video.cpu_share * 100,
        static_cast<double>(counters.packets) / static_cast<double>(samples));
    std::printf("video 1080p-sized frames: %.0f fps\n", video.fps);
    return failed ? 1 : 0;
}
