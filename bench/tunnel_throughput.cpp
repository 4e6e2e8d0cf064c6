// A TCP transfer through the port forward (listener Channel, real data-channel pair, forwarding
// Channel, loopback backend), beside the raw data channel, plain loopback TCP and an SSH port
// forward (a throw-away sshd on loopback, the ssh client's -L) of the same run, and the round trip
// of a 64-byte request through each. Run inside the network namespace:
// scripts/netns bench/tunnel_throughput. Details go to stderr; stdout holds the figures only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "test-support/child_process.hpp"
#include "test-support/loopback.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/tests/support/channel_pair.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = 500ms;
constexpr auto kMeasure = 3s;
constexpr size_t kRoundTrips = 2000;
constexpr size_t kSmall = 64;
constexpr size_t kChunk = 64 * 1024;

double mb_per_s(uint64_t bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

double median_us(std::vector<Clock::duration> samples) {
    std::sort(samples.begin(), samples.end());
    return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

// Bytes counted at the receiving end over the measuring window, after a warm-up.
double measure(const std::atomic<uint64_t>& received) {
    std::this_thread::sleep_for(kWarmUp);
    const uint64_t before = received.load();
    const auto started = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    return mb_per_s(received.load() - before, Clock::now() - started);
}

// The backend behind the forwarding Channel, and the plain TCP baseline's server. The first byte
// of a connection picks its part: 'S' counts what arrives, 'E' echoes.
class Backend {
  public:
    Backend() {
        server_.start([this](tcp::socket& s) { serve(s); });
    }
    uint16_t port() const { return server_.port(); }
    std::atomic<uint64_t> sunk{0};

  private:
    void serve(tcp::socket& s) {
        s.set_option(tcp::no_delay(true));
        std::vector<char> buf(kChunk);
        std::error_code ec;
        asio::read(s, asio::buffer(buf.data(), 1), ec);
        const char mode = buf[0];
        for (;;) {
            const size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) {
                return;
            }
            if (mode == 'S') {
                sunk += n;
            } else {
                asio::write(s, asio::buffer(buf.data(), n), ec);
            }
        }
    }

    // Last: its threads end before `sunk` goes.
    test_support::ThreadServer server_;
};

// Writes 64 KiB chunks into `s` until told to stop, then ends the sending side.
struct Writer {
    explicit Writer(tcp::socket& s) : socket(s), thread([this] { run(); }) {}
    ~Writer() {
        running = false;
        std::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        thread.join();
    }
    void run() {
        std::vector<char> chunk(kChunk, 0x5a);
        std::error_code ec;
        asio::write(socket, asio::buffer("S", 1), ec);
        while (running && !ec) {
            asio::write(socket, asio::buffer(chunk), ec);
        }
    }
    tcp::socket& socket;
    std::atomic<bool> running{true};
    std::thread thread;
};

double tcp_upload(const tcp::endpoint& to, Backend& backend) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(to);
    Writer writer(s);
    return measure(backend.sunk);
}

double tcp_rtt_us(const tcp::endpoint& to) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(to);
    s.set_option(tcp::no_delay(true));
    asio::write(s, asio::buffer("E", 1));
    std::vector<char> request(kSmall, 0x42), reply(kSmall);
    std::vector<Clock::duration> samples;
    for (size_t i = 0; i < kRoundTrips; ++i) {
        const auto started = Clock::now();
        asio::write(s, asio::buffer(request));
        asio::read(s, asio::buffer(reply));
        samples.push_back(Clock::now() - started);
    }
    return median_us(std::move(samples));
}

struct Figures {
    double tunnel = 0, raw = 0, tcp = 0, tunnel_rtt = 0, raw_rtt = 0, ssh = 0, ssh_rtt = 0;
};

bool through_tunnel(Figures& f) {
    using namespace test_support;
    Backend backend;
    ChannelPairOptions options;
    options.offerer = {
        "listener", {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}}, true};
    options.answerer = {"forwarder",
                        {{"conversationType", "tunnel"},
                         {"target_host", "127.0.0.1"},
                         {"target_port", backend.port()}},
                        false};
    auto pair = ChannelPair::start(std::move(options));
    if (!pair) {
        std::fprintf(stderr, "channel pair: %s\n", pair.error().c_str());
        return false;
    }
    const tcp::endpoint listener = *(*pair)->offerer().listening;
    f.tunnel = tcp_upload(listener, backend);
    f.tunnel_rtt = tcp_rtt_us(listener);
    (void)(*pair)->stop();
    return true;
}

void plain_tcp(Figures& f) {
    Backend backend;
    f.tcp = tcp_upload({asio::ip::address_v4::loopback(), backend.port()}, backend);
}

// A loopback port nobody listens on at the moment of asking.
uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// True once something accepts on `port`, false when `limit` passed first.
bool wait_listening(uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        asio::io_context io;
        tcp::socket s(io);
        std::error_code ec;
        s.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// The comparison users draw: the same transfer and round trip through an SSH port forward on
// loopback (sshd of its own, run as whoever runs the bench, AES-128-GCM as the tunnel is
// compared against), with keys made for this run only.
bool ssh_forward(Figures& f) {
    using test_support::ChildProcess;
    test_support::TempDir dir;
    const auto host_key = dir.path() / "host_key";
    const auto user_key = dir.path() / "user_key";
    for (const auto& key : {host_key, user_key}) {
        if (!test_support::run_quietly(
                {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()})) {
            std::fprintf(stderr, "ssh-keygen failed (openssh-client installed?)\n");
            return false;
        }
    }
    std::filesystem::copy_file(user_key.string() + ".pub", dir.path() / "authorized_keys");
    // sshd refuses to start as root without its privilege-separation directory.
    std::error_code ignored;
    std::filesystem::create_directories("/run/sshd", ignored);
    const uint16_t ssh_port = free_port();
    const std::string config =
        "ListenAddress 127.0.0.1\nPort " + std::to_string(ssh_port) + "\nHostKey " +
        host_key.string() + "\nAuthorizedKeysFile " + (dir.path() / "authorized_keys").string() +
        "\nPidFile " + (dir.path() / "sshd.pid").string() +
        "\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
        "PubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "AllowTcpForwarding yes\nCiphers aes128-gcm@openssh.com\nUseDNS no\nLogLevel ERROR\n";
    const auto config_path = dir.path() / "sshd_config";
    if (!write_file(config_path, config)) {
        std::fprintf(stderr, "cannot write %s\n", config_path.c_str());
        return false;
    }
    // Declared first: it outlives the forward's connections to it.
    Backend backend;
    ChildProcess sshd({"/usr/sbin/sshd", "-D", "-e", "-f", config_path.string()});
    if (!sshd.running() || !wait_listening(ssh_port, 5s)) {
        std::fprintf(stderr, "sshd did not start (openssh-server installed?)\n");
        sshd.kill();
        return false;
    }
    const passwd* user = getpwuid(geteuid());
    const uint16_t forward_port = free_port();
    ChildProcess ssh({"/usr/bin/ssh",
                      "-F",
                      "/dev/null",
                      "-N",
                      "-L",
                      "127.0.0.1:" + std::to_string(forward_port) +
                          ":127.0.0.1:" + std::to_string(backend.port()),
                      "-p",
                      std::to_string(ssh_port),
                      "-i",
                      user_key.string(),
                      "-o",
                      "BatchMode=yes",
                      "-o",
                      "StrictHostKeyChecking=no",
                      "-o",
                      "UserKnownHostsFile=" + (dir.path() / "known_hosts").string(),
                      "-o",
                      "Ciphers=aes128-gcm@openssh.com",
                      "-o",
                      "ExitOnForwardFailure=yes",
                      "-o",
                      "LogLevel=ERROR",
                      std::string(user != nullptr ? user->pw_name : "root") + "@127.0.0.1"});
    bool ok = ssh.running() && wait_listening(forward_port, 10s);
    if (ok) {
        const tcp::endpoint forward(asio::ip::address_v4::loopback(), forward_port);
        f.ssh = tcp_upload(forward, backend);
        f.ssh_rtt = tcp_rtt_us(forward);
    } else {
        std::fprintf(stderr, "ssh -L did not come up\n");
    }
    // The client first: its end closes the session's forwarded connections on sshd's side.
    ssh.kill();
    (void)ssh.wait(5s);
    sshd.kill();
    (void)sshd.wait(5s);
    return ok;
}

// Keeps the channel's send buffer topped up from its own context, as bench/rtc_throughput does.
struct Pump : std::enable_shared_from_this<Pump> {
    static constexpr uint64_t kHeld = 1 << 20;
    std::shared_ptr<platform::rtc::DataChannel> ch;
    platform::bytes::Bytes body = platform::bytes::Bytes::copy_from(std::vector<uint8_t>(kChunk));
    std::atomic<bool> running{true};

    void fill() {
        while (running && ch->buffered_amount() < kHeld + 32 * body.size()) {
            if (!ch->send_binary(body)) {
                return;
            }
        }
    }
    void start(const platform::rtc::Strand& context) {
        ch->set_buffered_amount_low_threshold(kHeld + 8 * body.size());
        ch->on_buffered_amount_low([self = shared_from_this()] { self->fill(); });
        asio::post(context, [self = shared_from_this()] { self->fill(); });
    }
};

// One message at a time: the far end sends every message back, the near end wakes the waiter.
struct PingPong {
    std::mutex mu;
    std::condition_variable cv;
    size_t replies = 0;
};

bool raw_data_channel(Figures& f) {
    test_support::PeerFixture fixture;
    auto& a = fixture.add();
    auto& b = fixture.add();
    if (!fixture.connect(a, b, test_support::Signalling::AfterGathering)) {
        std::fprintf(stderr, "raw pair did not connect\n");
        return false;
    }
    {
        auto bulk = test_support::open_channel(a, b, "bulk");
        auto received = std::make_shared<std::atomic<uint64_t>>(0);
        bulk.theirs->on_message(
            [received](const platform::rtc::DataChannelMessage& m) { *received += m.data.size(); });
        auto pump = std::make_shared<Pump>();
        pump->ch = bulk.mine;
        pump->start(a.pc->executor());
        f.raw = measure(*received);
        pump->running = false;
        bulk.mine->on_buffered_amount_low(nullptr);
    }
    auto rtt = test_support::open_channel(a, b, "rtt");
    auto far = rtt.theirs;
    far->on_message(
        [far](const platform::rtc::DataChannelMessage& m) { far->send_binary(m.data); });
    auto state = std::make_shared<PingPong>();
    rtt.mine->on_message([state](const platform::rtc::DataChannelMessage&) {
        std::lock_guard lock(state->mu);
        ++state->replies;
        state->cv.notify_all();
    });
    const auto request = platform::bytes::Bytes::copy_from(std::vector<uint8_t>(kSmall, 0x42));
    std::vector<Clock::duration> samples;
    for (size_t i = 0; i < kRoundTrips; ++i) {
        const auto started = Clock::now();
        rtt.mine->send_binary(request);
        std::unique_lock lock(state->mu);
        if (!state->cv.wait_for(lock, 5s, [&] { return state->replies > i; })) {
            std::fprintf(stderr, "raw round trip lost\n");
            return false;
        }
        samples.push_back(Clock::now() - started);
    }
    f.raw_rtt = median_us(std::move(samples));
    return true;
}

}  // namespace

int main() {
    Figures f;
    if (!raw_data_channel(f) || !through_tunnel(f)) {
        return 1;
    }
    plain_tcp(f);
    if (!ssh_forward(f)) {
        return 1;
    }
    std::printf("tunnel: %.1f MB/s\n", f.tunnel);
    std::printf("raw data channel: %.1f MB/s\n", f.raw);
    std::printf("loopback TCP: %.1f MB/s\n", f.tcp);
    std::printf("tunnel rtt 64B: %.1f us\n", f.tunnel_rtt);
    std::printf("raw rtt 64B: %.1f us\n", f.raw_rtt);
    std::printf("ratio tunnel/raw: %.2f\n", f.raw > 0 ? f.tunnel / f.raw : 0.0);
    std::printf("ratio rtt tunnel/raw: %.2f\n", f.raw_rtt > 0 ? f.tunnel_rtt / f.raw_rtt : 0.0);
    std::printf("ssh-L rtt 64B: %.1f us\n", f.ssh_rtt);
    std::printf("ssh-L: %.1f MB/s\n", f.ssh);
    std::printf("ratio rtt tunnel/ssh-L: %.2f\n", f.ssh_rtt > 0 ? f.tunnel_rtt / f.ssh_rtt : 0.0);
    std::printf("ratio tunnel/ssh-L: %.2f\n", f.ssh > 0 ? f.tunnel / f.ssh : 0.0);
    return 0;
}
