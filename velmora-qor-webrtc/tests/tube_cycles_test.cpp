// Many tube pairs made, connected, used and closed give back everything they took: descriptors,
// tasks and registry entries here, memory under the sanitizer build, whose LeakSanitizer checks at
// exit (200 cycles there; TUBE_CYCLES sets the count). Several pairs live at once, so creations
// queue at the registry and closes overlap, as they do when many sessions come and go.
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/tests/support/tube_pair.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using namespace std::chrono_literals;

size_t tube_cycles_count() {
    if (const char* env = std::getenv("TUBE_CYCLES")) {
        return static_cast<size_t>(std::max(1, std::atoi(env)));
    }
#if defined(__SANITIZE_ADDRESS__)
    return 200;
#else
    // The plain build checks the same; the sanitizer build runs the full count for its leak check.
    return 24;
#endif
}

constexpr size_t kTubeCyclesAtOnce = 8;

void tube_cycles_echo(asio::ip::tcp::socket& s) {
    char buf[4096];
    std::error_code ec;
    while (!ec) {
        const size_t n = s.read_some(asio::buffer(buf), ec);
        if (!ec) {
            asio::write(s, asio::buffer(buf, n), ec);
        }
    }
}

// One pair from creation to removal; what went wrong, or nothing.
std::string tube_cycles_one(size_t i, uint16_t backend_port) {
    auto opened =
        TubePair::open({.trickle_ice = i % 3 != 2, .target_port = backend_port, .name = "cycle"});
    if (!opened) {
        return "open: " + opened.error();
    }
    const TubePair& pair = **opened;
    if (!pair.wait_ready(30s)) {
        return "never ready";
    }
    const std::string hello = "cycle " + std::to_string(i);
    if (round_trip(pair.listening(), hello, 20s) != hello) {
        return "no echo through the forward";
    }
    auto closed = pair.close(i % 2 ? pair.client() : pair.server());
    if (!closed) {
        return "close: " + closed.error();
    }
    if (!pair.wait_gone(30s)) {
        return "tubes still registered or still referenced after the close";
    }
    return {};
}

// Runs `count` cycles on kTubeCyclesAtOnce threads; the failures, one line each.
std::vector<std::string> tube_cycles_run(size_t first, size_t count) {
    ThreadServer backend(tube_cycles_echo);
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kTubeCyclesAtOnce; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = first + t; i < first + count; i += kTubeCyclesAtOnce) {
                std::string failure = tube_cycles_one(i, backend.port());
                if (!failure.empty()) {
                    std::lock_guard lock(mu);
                    failures.push_back("cycle " + std::to_string(i) + ": " + failure);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return failures;
}

TEST(TubeCycles, CreateConnectCloseCyclesGiveBackDescriptorsTasksAndEntries) {
    REQUIRE_LOOPBACK_ONLY();
    // The first round starts what lives as long as the process (the registry actor, the metrics
    // tasks, the stack's threads).
    auto warm_up = tube_cycles_run(0, kTubeCyclesAtOnce);
    ASSERT_TRUE(warm_up.empty()) << warm_up.front();
    const size_t descriptors = open_descriptors();
    const size_t tasks = get_runtime()->live_tasks();

    const size_t cycles = tube_cycles_count();
    auto failures = tube_cycles_run(kTubeCyclesAtOnce, cycles);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cycles
                                  << " cycles failed; the first: " << failures.front();

    EXPECT_TRUE(TubeRegistry::instance().all_tube_ids().empty())
        << TubeRegistry::instance().all_tube_ids().size() << " tubes still registered";
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= descriptors; }, 10s))
        << open_descriptors() << " descriptors open, " << descriptors << " after the warm-up";
    // Some of a closed tube's tasks end on their own bounded timers, 10 to 15 s after the close.
    EXPECT_TRUE(wait_until([&] { return get_runtime()->live_tasks() <= tasks; }, 30s))
        << get_runtime()->live_tasks() << " tasks alive, " << tasks << " after the warm-up";
}

}  // namespace
}  // namespace velmora_qor_webrtc
