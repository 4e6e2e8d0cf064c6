// What the Channel costs on top of the data channel: 64 KiB frames pushed through a send actor on
// one end and the other end's intake, its lane or run loop and frame dispatch, and the
// connection's direct write or backend task into a counting sink, beside 64 KiB messages on a bare
// data-channel pair in the same run. Run inside the network namespace: scripts/netns
// bench/channel_throughput.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"
#include "velmora-qor-webrtc/tests/support/channel_pair.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::bytes::Bytes;
namespace vq = velmora_qor_webrtc;
namespace rtc = platform::rtc;

constexpr size_t kMessage = 64 * 1024;
constexpr size_t kWorkers = 4;
constexpr auto kWarmUp = 500ms;
constexpr auto kMeasure = 3s;
constexpr int kRounds = 2;

// MB/s of what `delivered` counts over the measuring window, after a warm-up.
double measure(const std::atomic<uint64_t>& delivered) {
    std::this_thread::sleep_for(kWarmUp);
    const uint64_t before = delivered.load();
    const auto started = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    const uint64_t after = delivered.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return static_cast<double>(after - before) / seconds / 1e6;
}

// ---- the bare data channel ----

// Sent bytes count in the buffered amount until the peer acknowledges them: the refill comes
// while the association still has a full window to keep in flight.
constexpr uint64_t kAssociationBuffer = 1 << 20;

struct RawPump : std::enable_shared_from_this<RawPump> {
    std::shared_ptr<rtc::DataChannel> ch;
    Bytes body;
    std::atomic<bool> running{true};

    void fill() {
        while (running && ch->buffered_amount() < kAssociationBuffer + 32 * body.size()) {
            if (!ch->send_binary(body)) {
                return;
            }
        }
    }
    void start(const rtc::Strand& context) {
        ch->set_buffered_amount_low_threshold(kAssociationBuffer + 8 * body.size());
        ch->on_buffered_amount_low([self = shared_from_this()] { self->fill(); });
        asio::post(context, [self = shared_from_this()] { self->fill(); });
    }
};

double raw_data_channel() {
    test_support::PeerFixture fixture(rtc::SettingEngine{}, kWorkers);
    auto& a = fixture.add();
    auto& b = fixture.add();
    if (!fixture.connect(a, b, test_support::Signalling::AfterGathering)) {
        std::fprintf(stderr, "peer connections did not connect\n");
        return 0;
    }
    auto channels = test_support::open_channel(a, b, "raw");
    if (!channels.theirs) {
        return 0;
    }
    auto delivered = std::make_shared<std::atomic<uint64_t>>(0);
    channels.theirs->on_message(
        [delivered](const rtc::DataChannelMessage& m) { *delivered += m.data.size(); });
    auto pump = std::make_shared<RawPump>();
    pump->ch = channels.mine;
    pump->body = Bytes::from_vector(std::vector<uint8_t>(kMessage, 0x5a));
    pump->start(a.pc->executor());
    const double result = measure(*delivered);
    pump->running = false;
    pump->ch->on_buffered_amount_low(nullptr);
    return result;
}

// ---- the Channel ----

// The backend of the receiving end's one connection: takes every byte at once.
class CountingSink final : public vq::BackendStream {
  public:
    explicit CountingSink(std::shared_ptr<std::atomic<uint64_t>> n) : n_(std::move(n)) {}
    platform::async::Task<vq::IoResult<size_t>> read_some(std::span<uint8_t>) override {
        co_return size_t{0};
    }
    platform::async::Task<vq::IoResult<size_t>> write_some(std::span<const uint8_t> buf) override {
        *n_ += buf.size();
        co_return buf.size();
    }
    // As a socket with room does, so that frames may skip the backend task as they would then.
    size_t write_now(std::span<const uint8_t> buf) override {
        *n_ += buf.size();
        return buf.size();
    }
    platform::async::Task<vq::IoResult<void>> flush() override { co_return vq::IoResult<void>{}; }
    platform::async::Task<vq::IoResult<void>> shutdown_write_half() override {
        co_return vq::IoResult<void>{};
    }

  private:
    std::shared_ptr<std::atomic<uint64_t>> n_;
};

// As a connection's relay feeds the actor: one frame after another, waiting when it is full. A
// relay's next frame comes from a socket read, which completes through the scheduler; the yield
// stands for it, so that the actor runs between frames as it does behind a real relay.
platform::async::Task<void> push_frames(vq::EventDrivenSender sender, Bytes frame,
                                        std::shared_ptr<std::atomic<bool>> running) {
    while (running->load()) {
        auto sent = co_await vq::send_with_backpressure(sender, frame);
        if (!sent) {
            co_return;
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

double channel_path() {
    constexpr uint32_t kConnNo = 1;
    vq::channel::ProtocolSettings tunnel{{"conversationType", "tunnel"}};
    // Server mode without a listen address: no local server and no warm-up pings.
    auto started = test_support::ChannelPair::start({
        .offerer = {"bench-send", tunnel, true, vq::Capabilities::NONE},
        .answerer = {"bench-receive", tunnel, true, vq::Capabilities::NONE},
        .workers = kWorkers,
    });
    if (!started) {
        std::fprintf(stderr, "channel pair: %s\n", started.error().c_str());
        return 0;
    }
    auto& pair = **started;
    auto delivered = std::make_shared<std::atomic<uint64_t>>(0);
    vq::Conn conn = vq::Conn::create(pair.runtime(), "bench-receive", kConnNo,
                                     std::make_unique<CountingSink>(delivered),
                                     platform::async::TaskHandle<void>());
    conn.to_webrtc.reset();
    pair.answerer().connections.insert(kConnNo, std::move(conn));

    // A whole frame is as long as the bare channel's message.
    platform::bytes::BytesMut encoded;
    vq::encode_frame_into(
        vq::Frame{kConnNo, 0,
                  Bytes::from_vector(std::vector<uint8_t>(kMessage - vq::kFrameOverhead, 0x5a))},
        encoded);
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto sender = vq::spawn_send_actor(pair.runtime(), pair.offerer().webrtc);
    auto pusher = pair.runtime()->spawn(push_frames(sender, std::move(encoded).freeze(), running));
    const double result = measure(*delivered);
    running->store(false);
    pusher.wait_for(5s);
    if (auto stopped = pair.stop(); !stopped) {
        std::fprintf(stderr, "channel pair stop: %s\n", stopped.error().c_str());
    }
    return result;
}

}  // namespace

int main() {
    if (!test_support::only_loopback()) {
        std::fprintf(stderr, "opens sockets: run inside scripts/netns (loopback only)\n");
        return 2;
    }
    // Alternating rounds, best of each: the load of the machine drifts during a run.
    double channel = 0;
    double raw = 0;
    for (int round = 0; round < kRounds; ++round) {
        channel = std::max(channel, channel_path());
        raw = std::max(raw, raw_data_channel());
    }
    std::printf("channel 64KiB: %.1f MB/s\n", channel);
    std::printf("raw 64KiB: %.1f MB/s\n", raw);
    std::printf("ratio channel/raw: %.3f\n", raw > 0 ? channel / raw : 0.0);
    return 0;
}
