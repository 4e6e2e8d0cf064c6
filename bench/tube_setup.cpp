// Tube set-up and idle tubes in one process, through the registry as Python drives it.
//
// Set-up: a server tube and a client tube made from its offer, signalled with trickle ICE, timed
// from the first creation request until both tubes are Ready (their data channel open), many
// times; beside it, in the same run, the same for two bare peer connections and one data channel,
// the floor under a tube's set-up.
//
// Idle: many connected pairs held at once; after an idle period every pair must still answer a
// ping, a round trip of a few bytes through its port forward (local client, server tube's
// listener, data channel, client tube's channel, loopback echo and back), which exercises both
// tubes of the pair. RSS per tube is the growth of the resident set over the pairs' creation,
// divided by the number of tubes.
//
// Run inside the network namespace: scripts/netns build/bench/tube_setup. Settings from the
// environment: TUBE_SETUP_RUNS (60), TUBE_IDLE_PAIRS (500), TUBE_IDLE_SECONDS (10). Details go to
// stderr; stdout holds the figures only.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "test-support/loopback.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/src/resource_manager.hpp"
#include "velmora-qor-webrtc/tests/support/tube_pair.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::TubePair;

size_t env_count(const char* name, size_t fallback) {
    if (const char* v = std::getenv(name)) {
        const long n = std::atol(v);
        if (n > 0) {
            return static_cast<size_t>(n);
        }
    }
    return fallback;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which `share` of the samples lie (nearest rank).
double percentile(std::vector<double> samples, double share) {
    std::sort(samples.begin(), samples.end());
    const size_t rank = static_cast<size_t>(share * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Polls finer than the tests' helper: a set-up of a few tens of milliseconds is what is measured.
template <class F>
bool poll_until(F condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

size_t rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// Idle tubes need a few descriptors each: take what the hard limit allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        const rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::fprintf(stderr, "descriptor limit: %llu -> %llu\n",
                     static_cast<unsigned long long>(soft),
                     static_cast<unsigned long long>(limit.rlim_max));
    }
}

void echo(asio::ip::tcp::socket& s) {
    char buf[4096];
    std::error_code ec;
    while (!ec) {
        const size_t n = s.read_some(asio::buffer(buf), ec);
        if (!ec) {
            asio::write(s, asio::buffer(buf, n), ec);
        }
    }
}

// Creation request of the server tube until both tubes are Ready; the pair stays open.
std::unique_ptr<TubePair> open_ready(uint16_t backend_port, bool trickle, double* elapsed_ms) {
    const auto started = Clock::now();
    auto opened =
        TubePair::open({.trickle_ice = trickle, .target_port = backend_port, .name = "bench"});
    if (!opened) {
        std::fprintf(stderr, "tube pair: %s\n", opened.error().c_str());
        return nullptr;
    }
    const TubePair& pair = **opened;
    const bool ready = poll_until(
        [&] {
            return pair.server().status() == velmora_qor_webrtc::TubeStatus::Ready &&
                   pair.client().status() == velmora_qor_webrtc::TubeStatus::Ready;
        },
        30s);
    if (!ready) {
        std::fprintf(stderr, "tube pair never ready\n");
        return nullptr;
    }
    if (elapsed_ms) {
        *elapsed_ms = ms(Clock::now() - started);
    }
    return std::move(*opened);
}

void close_pair(TubePair& pair) {
    (void)pair.close(pair.server());
    if (!pair.wait_gone(30s)) {
        std::fprintf(stderr, "a closed pair is still registered or referenced\n");
    }
}

std::vector<double> tube_setup_times(uint16_t backend_port, size_t runs, bool trickle) {
    std::vector<double> times;
    for (size_t i = 0; i < runs; ++i) {
        double elapsed = 0;
        auto pair = open_ready(backend_port, trickle, &elapsed);
        if (!pair) {
            continue;
        }
        times.push_back(elapsed);
        close_pair(*pair);
    }
    return times;
}

// Two bare peer connections, connected with trickled candidates, and one data channel opened on
// them, until the channel is open at both ends.
std::vector<double> raw_setup_times(size_t runs) {
    std::vector<double> times;
    test_support::PeerFixture fixture;
    for (size_t i = 0; i < runs; ++i) {
        const auto started = Clock::now();
        auto a = fixture.make();
        auto b = fixture.make();
        if (fixture.connect(*a, *b, test_support::Signalling::Trickle)) {
            test_support::ChannelEnds ends = test_support::open_channel(*a, *b, "bench");
            if (ends.their_log && ends.my_log->saw("open", 0ms) &&
                ends.their_log->saw("open", 0ms)) {
                times.push_back(ms(Clock::now() - started));
            }
        }
        a->close();
        b->close();
    }
    return times;
}

struct IdleFigures {
    size_t pairs_made = 0;
    size_t tubes_answering = 0;
    double rss_per_tube_kib = 0;
};

IdleFigures idle_tubes(uint16_t backend_port, size_t pairs, std::chrono::seconds idle) {
    IdleFigures figures;
    const size_t rss_before = rss_kib();
    std::vector<std::unique_ptr<TubePair>> held(pairs);
    std::atomic<size_t> next{0};
    std::vector<std::thread> makers;
    const auto started = Clock::now();
    for (size_t t = 0; t < 8; ++t) {
        makers.emplace_back([&] {
            for (size_t i = next++; i < pairs; i = next++) {
                held[i] = open_ready(backend_port, true, nullptr);
            }
        });
    }
    for (auto& m : makers) {
        m.join();
    }
    figures.pairs_made = static_cast<size_t>(
        std::count_if(held.begin(), held.end(), [](const auto& p) { return p != nullptr; }));
    std::fprintf(stderr, "%zu of %zu pairs ready after %.1f s; %zu ICE agents active\n",
                 figures.pairs_made, pairs, ms(Clock::now() - started) / 1000,
                 velmora_qor_webrtc::resource_manager().active_ice_agents());
    std::this_thread::sleep_for(idle);
    const size_t rss_after = rss_kib();

    const auto pinging = Clock::now();
    for (size_t i = 0; i < held.size(); ++i) {
        if (!held[i]) {
            continue;
        }
        const std::string ping = "ping " + std::to_string(i);
        if (test_support::round_trip(held[i]->listening(), ping, 10s) == ping) {
            figures.tubes_answering += 2;
        } else {
            std::fprintf(stderr, "pair %zu did not answer\n", i);
        }
    }
    std::fprintf(stderr, "pinged %zu pairs in %.1f s\n", figures.pairs_made,
                 ms(Clock::now() - pinging) / 1000);
    if (figures.pairs_made > 0) {
        figures.rss_per_tube_kib =
            static_cast<double>(rss_after - std::min(rss_after, rss_before)) /
            static_cast<double>(2 * figures.pairs_made);
    }

    const auto closing = Clock::now();
    std::vector<std::thread> closers;
    next = 0;
    for (size_t t = 0; t < 8; ++t) {
        closers.emplace_back([&] {
            for (size_t i = next++; i < pairs; i = next++) {
                if (held[i]) {
                    close_pair(*held[i]);
                    held[i].reset();
                }
            }
        });
    }
    for (auto& c : closers) {
        c.join();
    }
    std::fprintf(stderr, "closed them in %.1f s\n", ms(Clock::now() - closing) / 1000);
    return figures;
}

}  // namespace

int main() {
    if (!test_support::only_loopback()) {
        std::fprintf(stderr, "opens sockets: run inside scripts/netns (loopback only)\n");
        return 2;
    }
    raise_descriptor_limit();
    const size_t runs = env_count("TUBE_SETUP_RUNS", 60);
    const size_t pairs = env_count("TUBE_IDLE_PAIRS", 500);
    const auto idle = std::chrono::seconds(env_count("TUBE_IDLE_SECONDS", 10));
    std::fprintf(stderr, "ICE-agent limit: %zu\n",
                 velmora_qor_webrtc::resource_manager().get_limits().max_concurrent_ice_agents);

    test_support::ThreadServer backend(echo);
    // The first pair starts what lives as long as the process.
    if (auto warm = open_ready(backend.port(), true, nullptr)) {
        close_pair(*warm);
    }
    const auto trickled = tube_setup_times(backend.port(), runs, true);
    const auto whole = tube_setup_times(backend.port(), std::max<size_t>(runs / 3, 1), false);
    const auto raw = raw_setup_times(runs);
    if (trickled.empty() || raw.empty()) {
        std::fprintf(stderr, "no set-up completed\n");
        return 1;
    }
    const double median = percentile(trickled, 0.5);
    std::printf("tube setup median: %.1f ms\n", median);
    std::printf("tube setup p95: %.1f ms\n", percentile(trickled, 0.95));
    std::printf("tube setup runs: %zu of %zu\n", trickled.size(), runs);
    if (!whole.empty()) {
        std::printf("tube setup median without trickle: %.1f ms\n", percentile(whole, 0.5));
    }
    std::printf("raw pair setup median: %.1f ms\n", percentile(raw, 0.5));
    std::printf("ratio tube/raw setup: %.2f\n", median / percentile(raw, 0.5));
    std::fflush(stdout);

    const IdleFigures f = idle_tubes(backend.port(), pairs, idle);
    std::printf("idle tubes: %zu\n", f.tubes_answering);
    std::printf("idle tubes made: %zu\n", 2 * f.pairs_made);
    std::printf("rss per idle tube: %.0f KiB\n", f.rss_per_tube_kib);
    std::fflush(stdout);
    // The process runtime and the stack's threads are left to the exit.
    std::_Exit(f.tubes_answering == 2 * pairs ? 0 : 1);
}
