/*
 * Runs one of three agent cycles fifty times: host gathering, relay-only gathering through a local
 * coturn over TLS, or connecting two peers and sending. Afterwards the number of open descriptors
 * must not exceed the count taken after one warm-up cycle.
 */
#include <dirent.h>

#include <thread>

#include <fmt/format.h>

#include "platform/rtc/ice/tests/ice_harness.hpp"
#include "test-support/coturn.hpp"

using namespace ice_test;
using namespace test_support;

namespace {

// Counts the entries of /proc/self/fd, including ".", ".." and the descriptor opendir itself
// holds. These are the same at every call, so only differences between counts matter. Returns 0 if
// the directory cannot be opened.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

enum class Cycle { GatherHost, GatherThroughTurnTls, ConnectAndTalk };

struct CycleCase {
    const char* name;
    Cycle cycle;
};

void PrintTo(const CycleCase& c, std::ostream* os) {
    *os << c.name;
}

class AgentLifecycle : public testing::TestWithParam<CycleCase> {};

// Every cycle must give back its sockets, threads' work and memory; LeakSanitizer checks the
// memory of the sanitizer build at exit, the descriptor count checks the sockets here.
TEST_P(AgentLifecycle, FiftyCyclesGiveEverythingBack) {
    REQUIRE_LOOPBACK_ONLY();
    std::unique_ptr<Coturn> turn;
    IceSettings settings;
    IceConfig config;
    if (GetParam().cycle == Cycle::GatherThroughTurnTls) {
        std::string why;
        turn = Coturn::start(&why);
        ASSERT_TRUE(turn) << why;
        settings.turn_tls_ca_file = turn->certificate_file();
        config.policy = TransportPolicy::Relay;
        config.servers = {
            IceServer{{fmt::format("turns:localhost:{}", turn->tls_port())}, "u", "p"}};
    }
    auto one_cycle = [&] {
        PeerSet set;
        Peer& a = set.add("a", Role::Controlling, config, settings);
        // This branch builds a second peer and returns before the gathering checks below; both
        // peers end with the lambda's PeerSet.
        if (GetParam().cycle == Cycle::ConnectAndTalk) {
            Peer& b = set.add("b", Role::Controlled, config, settings);
            signal(a, b, Signalling::Trickle);
            ASSERT_TRUE(connected(a));
            ASSERT_TRUE(connected(b));
            for (int i = 0; i < 20; ++i) {  // still in flight when the agents close
                a.send(numbered_packet(i, 1000));
                b.send(numbered_packet(i, 1000));
            }
            return;
        }
        ASSERT_TRUE(a.call([](IceAgent& x) { return x.gather(); }));
        ASSERT_TRUE(a.wait_gathered(1, 20s));
        EXPECT_FALSE(a.call([](IceAgent& x) { return x.local_candidates(); }).empty());
        EXPECT_TRUE(a.errors().empty()) << a.errors().front();
    };
    one_cycle();  // starts the process-wide parts: GLib loops, OpenSSL tables
    const int baseline = open_fds();
    // An ASSERT inside one_cycle only returns from the lambda, so the loop checks HasFailure to
    // stop after the first failing cycle.
    for (int i = 0; i < 50 && !HasFailure(); ++i) {
        one_cycle();
    }
    // The TLS relays close asynchronously, the warm-up cycle's possibly after the baseline.
    int now = open_fds();
    // Polls up to 100 times, 20 ms apart (about two seconds), for the count to drop back to the
    // baseline.
    for (int i = 0; i < 100 && now > baseline; ++i) {
        std::this_thread::sleep_for(20ms);
        now = open_fds();
    }
    EXPECT_LE(now, baseline) << "descriptors left open after 50 cycles";
}

INSTANTIATE_TEST_SUITE_P(Cycles, AgentLifecycle,
                         testing::Values(CycleCase{"GatherHost", Cycle::GatherHost},
                                         CycleCase{"GatherThroughTurnTls",
                                                   Cycle::GatherThroughTurnTls},
                                         CycleCase{"ConnectAndTalk", Cycle::ConnectAndTalk}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
