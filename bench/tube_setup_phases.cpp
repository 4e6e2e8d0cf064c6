// Where a tube's set-up time goes: one bare peer-connection pair with a data channel, then one
// tube pair, each traced with every log record the stack and the tube write at debug level (and
// libnice's own with G_MESSAGES_DEBUG=all NICE_DEBUG=all), stamped in milliseconds from the start
// of that set-up.
//
// Run inside the network namespace: scripts/netns build/bench/tube_setup_phases. The records go
// to stderr; stdout holds the set-up times. TUBE_PHASES_RUNS (1) traced set-ups of each kind;
// with TUBE_PHASES_LINGER set, it then counts for 25 s how long the closed pairs' tasks live on.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "test-support/loopback.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/tests/support/tube_pair.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace log = platform::log;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Holds the records of one traced set-up, with the time each arrived.
class TraceLogger final : public log::Logger {
  public:
    bool enabled(log::Level, std::string_view) const override { return recording_; }
    void log(log::Record&& record) override {
        const auto at = Clock::now();
        std::lock_guard lock(mu_);
        if (recording_) {
            lines_.push_back({at, std::string(record.target), std::move(record.message)});
        }
    }
    void flush() override {}

    void start() {
        std::lock_guard lock(mu_);
        lines_.clear();
        started_ = Clock::now();
        recording_ = true;
        log::set_max_level(log::LevelFilter::Trace);
    }
    // Stops recording and prints what came in since start, up to `until`.
    void print(const char* title, Clock::time_point until) {
        log::set_max_level(log::LevelFilter::Off);
        std::lock_guard lock(mu_);
        recording_ = false;
        std::fprintf(stderr, "==== %s: %.1f ms\n", title, ms(until - started_));
        for (const auto& line : lines_) {
            if (line.at <= until) {
                std::fprintf(stderr, "%8.2f %-28s %s\n", ms(line.at - started_),
                             line.target.c_str(), line.message.c_str());
            }
        }
    }

  private:
    struct Line {
        Clock::time_point at;
        std::string target;
        std::string message;
    };
    mutable std::mutex mu_;
    bool recording_ = false;
    Clock::time_point started_;
    std::vector<Line> lines_;
};

TraceLogger g_trace;

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

double traced_raw(test_support::PeerFixture& fixture) {
    g_trace.start();
    const auto started = Clock::now();
    auto a = fixture.make();
    auto b = fixture.make();
    double elapsed = -1;
    if (fixture.connect(*a, *b, test_support::Signalling::Trickle)) {
        test_support::ChannelEnds ends = test_support::open_channel(*a, *b, "phases");
        if (ends.their_log && ends.my_log->saw("open", 0ms) && ends.their_log->saw("open", 0ms)) {
            elapsed = ms(Clock::now() - started);
        }
    }
    g_trace.print("raw pair", Clock::now());
    a->close();
    b->close();
    return elapsed;
}

double traced_tube(uint16_t backend_port) {
    g_trace.start();
    const auto started = Clock::now();
    auto opened = test_support::TubePair::open(
        {.trickle_ice = true, .target_port = backend_port, .name = "phases"});
    if (!opened) {
        g_trace.print("tube pair failed", Clock::now());
        return -1;
    }
    const test_support::TubePair& pair = **opened;
    const bool ready = poll_until(
        [&] {
            return pair.server().status() == velmora_qor_webrtc::TubeStatus::Ready &&
                   pair.client().status() == velmora_qor_webrtc::TubeStatus::Ready;
        },
        30s);
    const auto done = Clock::now();
    g_trace.print("tube pair", done);
    (void)pair.close(pair.server());
    (void)pair.wait_gone(30s);
    return ready ? ms(done - started) : -1;
}

}  // namespace

int main() {
    if (!test_support::only_loopback()) {
        std::fprintf(stderr, "opens sockets: run inside scripts/netns (loopback only)\n");
        return 2;
    }
    log::set_logger(&g_trace);
    const char* runs_text = std::getenv("TUBE_PHASES_RUNS");
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 1;
    test_support::ThreadServer backend([](asio::ip::tcp::socket&) {});
    // The first pair starts what lives as long as the process.
    {
        auto warm = test_support::TubePair::open({.target_port = backend.port(), .name = "warm"});
        if (warm) {
            (void)(*warm)->wait_ready();
            (void)(*warm)->close((*warm)->server());
            (void)(*warm)->wait_gone(30s);
        }
    }
    test_support::PeerFixture fixture;
    for (int i = 0; i < runs; ++i) {
        std::printf("raw pair setup: %.1f ms\n", traced_raw(fixture));
        std::printf("tube setup: %.1f ms\n", traced_tube(backend.port()));
        std::fflush(stdout);
    }
    // How long the closed pairs' tasks outlive them.
    if (std::getenv("TUBE_PHASES_LINGER")) {
        const auto closed = Clock::now();
        size_t last = 0;
        while (Clock::now() - closed < 25s) {
            const size_t live = velmora_qor_webrtc::get_runtime()->live_tasks();
            if (live != last) {
                std::printf("%.1f s after the close: %zu live tasks\n",
                            ms(Clock::now() - closed) / 1000, live);
                std::fflush(stdout);
                last = live;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    std::_Exit(0);
}
