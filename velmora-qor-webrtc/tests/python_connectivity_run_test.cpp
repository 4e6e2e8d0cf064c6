// Whole runs of the connectivity self-test inside the loopback-only namespace, against coturn on
// port 3478 of a loopback address of each test's own, so that runs side by side never share a
// relay. The public endpoints of the cloud check are replaced by loopback ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "platform/async/runtime.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "test-support/child_process.hpp"
#include "test-support/coturn.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/src/python/connectivity.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/steps.hpp"

namespace connectivity_run_test {
namespace {

using namespace velmora_qor_webrtc::python::connectivity;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::LogCapture;

// 127.88.<pid>.<n>: every address of 127/8 is loopback, and the pid keeps parallel tests apart.
std::string fresh_address() {
    static std::atomic<unsigned> next{1};
    return fmt::format("127.88.{}.{}", static_cast<unsigned>(getpid()) % 250 + 1, next++);
}

// Makes one blocking connect attempt and reports its error code as false instead of throwing. The
// socket closes when it leaves scope, so the probe leaves nothing open on the relay.
bool accepts_tcp(const std::string& address, uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address(address), port}, ec);
    return !ec;
}

// coturn on address:3478 with the long-term credentials u:p.
class Relay {
  public:
    // Starts coturn and then probes TCP 3478 every 20 ms for up to 10 s. The last probe on its own
    // sets ready_, so a relay that came up right at the deadline still counts. Tests must check
    // ready() before using the relay.
    explicit Relay(std::string address) : address_(std::move(address)) {
        // The address fills the listening IP, the relay IP and the pid-file name, so each test's
        // relay has its own pid file. The leading exec makes the shell become turnserver, so the
        // child that kill() stops is the relay itself. Loopback peers are allowed because every
        // peer in this namespace is on loopback.
        const std::string command = fmt::format(
            "exec /usr/bin/turnserver -n --lt-cred-mech --user u:p --realm test --listening-ip {0} "
            "--relay-ip {0} --listening-port 3478 --allow-loopback-peers --no-cli --no-tls "
            "--no-dtls --simple-log --log-file /dev/null --pidfile /tmp/vq-diag-{0}.pid "
            ">/dev/null 2>&1",
            address_);
        child_ = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", command});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The deadline is checked after each failed probe, so a relay that never listens costs
        // about 10 s and then leaves ready_ false.
        while (!accepts_tcp(address_, 3478) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ready_ = accepts_tcp(address_, 3478);
    }
    // Killed, the relay leaves its pid file behind.
    ~Relay() {
        // The child is killed before its pid file is removed. The error_code overload of remove
        // keeps a missing file from throwing out of a destructor.
        child_->kill();
        std::error_code ignored;
        std::filesystem::remove(fmt::format("/tmp/vq-diag-{}.pid", address_), ignored);
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

  private:
    std::string address_;
    std::unique_ptr<test_support::ChildProcess> child_;
    // Stays false until the final probe in the constructor succeeds.
    bool ready_ = false;
};

// Loopback TCP listeners that accept and say nothing, standing in for the cloud endpoints.
struct Listeners {
    asio::io_context io;
    // Port 0 lets the OS choose a free port. The acceptor opens, binds and listens in its
    // constructor, but accept() is never called and io never runs. Connections therefore complete
    // in the kernel backlog, and nothing is ever read or written on them.
    asio::ip::tcp::acceptor a{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::acceptor b{io, {asio::ip::make_address("127.0.0.1"), 0}};
    // Reads back the ports the OS assigned, so the cloud check dials exactly these two listeners.
    std::vector<CloudEndpoint> endpoints() const {
        return {{"127.0.0.1", a.local_endpoint().port()}, {"127.0.0.1", b.local_endpoint().port()}};
    }
};

// Nothing listens on these ports, so a connect to them is refused at once. The refused-port test
// relies on this for its cloud endpoints' errors.
std::vector<CloudEndpoint> closed_endpoints() {
    return {{"127.0.0.1", test_support::free_port()}, {"127.0.0.1", test_support::free_port()}};
}

class ConnectivityRun : public ::testing::Test {
  protected:
    // Each test gets its own runtime. TearDown gives it up to 5 s to stop, so tasks left by one
    // test don't run into the next.
    void SetUp() override { runtime = platform::async::Runtime::create(4); }
    void TearDown() override { runtime->shutdown(platform::async::Duration::from_secs(5)); }

    // Blocks the test thread until the whole self-test coroutine finishes. The result is either
    // the JSON report or the error text that ended the run. The router fetch defaults to an empty
    // function.
    tl::expected<Json, std::string> run(TestInputs inputs, std::vector<CloudEndpoint> endpoints,
                                        RelayCredentialFetch fetch = nullptr) {
        TestEnvironment env;
        env.cloud_endpoints = std::move(endpoints);
        env.fetch_credentials = std::move(fetch);
        env.runtime = runtime;
        return runtime->block_on(test_webrtc_connectivity(std::move(inputs), std::move(env)));
    }

    std::shared_ptr<platform::async::Runtime> runtime;
};

TEST_F(ConnectivityRun, GoodCredentialsOnAnAddressGatherARelayAndPassEveryCheck) {
    REQUIRE_LOOPBACK_ONLY();
    Relay relay(fresh_address());
    ASSERT_TRUE(relay.ready());
    Listeners cloud;
    auto r =
        run({relay.address(), {{"use_turn", true}, {"turn_only", false}}, 30, {}, {}, "u", "p"},
            cloud.endpoints());
    ASSERT_TRUE(r) << r.error();
    const json& report = *r;
    // An IP literal resolves to itself, so the address list holds exactly the relay's address.
    EXPECT_EQ(report["dns_resolution"]["resolved_ips"], json::array({relay.address()}));
    EXPECT_EQ(report["dns_resolution"]["message"],
              "Successfully resolved " + relay.address() + " to 1 IP addresses");
    EXPECT_EQ(report["aws_connectivity"]["warning"], false);
    EXPECT_EQ(report["aws_connectivity"]["issues"], json::array());
    EXPECT_EQ(report["aws_connectivity"]["message"], "AWS infrastructure endpoints are accessible");
    EXPECT_EQ(report["tcp_connectivity"]["message"],
              "Successfully connected to " + relay.address() + ":3478 via TCP");
    const json& pc = report["webrtc_peer_connection"];
    const json& details = pc["details"];
    // The relay count is read first because the expected message below embeds it. For example, 2
    // relays gives "WebRTC peer connection successful with 2 TURN relay candidates gathered".
    const auto relays = details["relay_candidates_count"].get<int>();
    EXPECT_GE(relays, 1) << pc.dump();
    EXPECT_EQ(pc["success"], true) << pc.dump();
    EXPECT_EQ(pc["message"], fmt::format("WebRTC peer connection successful with {} TURN relay "
                                         "candidates gathered",
                                         relays));
    EXPECT_EQ(details["ice_gathering_completed"], true);
    EXPECT_EQ(details["data_channel_created"], true);
    EXPECT_EQ(details["offer_created"], true);
    EXPECT_EQ(details["final_ice_gathering_state"], "Complete");
    EXPECT_EQ(report["overall_result"]["success"], true) << report["overall_result"].dump();
    // All six checks are counted as run, and every one of them passed.
    EXPECT_EQ(report["overall_result"]["tests_run"], 6);
    EXPECT_EQ(report["settings"], json::object({{"turn_only", false}, {"use_turn", true}}));
}

TEST_F(ConnectivityRun, AWrongPasswordGathersNoRelayAndFailsThePeerConnectionCheck) {
    REQUIRE_LOOPBACK_ONLY();
    Relay relay(fresh_address());
    ASSERT_TRUE(relay.ready());
    // The relay rejects the password "wrong", so gathering gets no relay candidate. The closed
    // cloud endpoints don't count as failures, because that check only warns.
    auto r = run({relay.address(), {}, 30, {}, {}, "u", "wrong"}, closed_endpoints());
    ASSERT_TRUE(r) << r.error();
    const json& pc = (*r)["webrtc_peer_connection"];
    EXPECT_EQ(pc["success"], false);
    EXPECT_EQ(pc["message"],
              "TURN server configured but no relay candidates were gathered - TURN server may not "
              "be working")
        << pc.dump();
    EXPECT_EQ(pc["details"]["relay_candidates_count"], 0);
    EXPECT_EQ(pc["details"]["overall_assessment"],
              "TURN server not functioning despite valid credentials");
    // Only the peer-connection check is listed as failed, and it adds no recommendations.
    EXPECT_EQ((*r)["overall_result"]["failed_tests"], json::array({"webrtc_peer_connection"}));
    EXPECT_EQ((*r)["recommendations"], json::array());
}

TEST_F(ConnectivityRun, RouterCredentialsComeFirst) {
    REQUIRE_LOOPBACK_ONLY();
    Relay relay(fresh_address());
    ASSERT_TRUE(relay.ready());
    int asked = 0;
    // The fifth and sixth TestInputs fields reach the fetch as vlt and version, and the lambda
    // checks both. It answers with the relay's real password.
    RelayCredentialFetch good = [&asked](std::string vlt, std::string version)
        -> platform::async::Task<tl::expected<Json, velmora_qor_webrtc::RouterError>> {
        ++asked;
        EXPECT_EQ(vlt, "router-config");
        EXPECT_EQ(version, "9.9");
        co_return json::object({{"username", "u"}, {"password", "p"}, {"ttl", 7200}});
    };
    // The passed password is "wrong", so the peer-connection check can only succeed if the
    // router's credentials were used instead of the passed ones. asked == 1 shows the router is
    // asked exactly once per run.
    auto r = run({relay.address(), {}, 30, "router-config", "9.9", "u", "wrong"},
                 closed_endpoints(), good);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ((*r)["webrtc_peer_connection"]["success"], true)
        << (*r)["webrtc_peer_connection"].dump();
}

// The router is asked and gives nothing usable: passed credentials take over; without them the
// whole run fails and no report comes back.
TEST_F(ConnectivityRun, ARouterWithoutCredentialsFallsBackOrFailsTheWholeRun) {
    REQUIRE_LOOPBACK_ONLY();
    Relay relay(fresh_address());
    ASSERT_TRUE(relay.ready());
    using Answer = tl::expected<Json, velmora_qor_webrtc::RouterError>;
    // One router that fails outright and one that answers with a non-text password. Each has the
    // warning that must be logged at Warn before passed credentials are tried.
    const struct {
        const char* name;
        Answer answer;
        const char* warning;
    } routers[] = {
        {"router down", tl::make_unexpected(velmora_qor_webrtc::RouterError::other("router down")),
         "Failed to get router credentials: router down, checking for passed credentials"},
        {"password no text", json::object({{"username", "u"}, {"password", 5}}),
         "Invalid router credentials format, checking for passed credentials"},
    };
    auto& logs = LogCapture::get();
    for (const auto& router : routers) {
        SCOPED_TRACE(router.name);
        RelayCredentialFetch fetch =
            [answer = router.answer](std::string, std::string) -> platform::async::Task<Answer> {
            co_return answer;
        };
        // The capture is cleared per case so level_of sees only this case's warning.
        logs.clear();
        // No passed credentials: the run must end with kMissingTurnCredentials and no report. The
        // dump after ASSERT_FALSE is built only if the assertion fails, which is when a report
        // exists.
        auto failed = run({relay.address(), {}, 30, "router-config", "9.9", {}, {}},
                          closed_endpoints(), fetch);
        ASSERT_FALSE(failed) << failed->dump();
        EXPECT_EQ(failed.error(), kMissingTurnCredentials);
        EXPECT_EQ(logs.level_of(router.warning), platform::log::Level::Warn);

        // The same router with passed credentials u:p: the warning path falls back to them and the
        // peer connection succeeds.
        auto passed = run({relay.address(), {}, 30, "router-config", "9.9", "u", "p"},
                          closed_endpoints(), fetch);
        ASSERT_TRUE(passed) << passed.error();
        EXPECT_EQ((*passed)["webrtc_peer_connection"]["success"], true)
            << (*passed)["webrtc_peer_connection"].dump();
    }
}

// There is no loopback guard here, because each case must stop before any network step. The log
// check below verifies that no step started.
TEST_F(ConnectivityRun, MissingCredentialsEndTheRunBeforeAnyCheck) {
    auto& logs = LogCapture::get();
    logs.clear();
    // A test-mode configuration never goes to the router.
    for (TestInputs inputs :
         {TestInputs{"relay.test", {}, 30, {}, {}, "u", {}},
          TestInputs{"relay.test", {{"use_turn", true}}, 30, "QA_HARNESS_DRYRUN_ON", "1.0", {}, {}},
          TestInputs{"relay.test", {}, 30, "router-config", {}, {}, {}}}) {
        // The three cases are: a password missing, a test-mode configuration with no credentials,
        // and a router setting with no version and no credentials. All three end with the same
        // error.
        auto r = run(inputs, closed_endpoints());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kMissingTurnCredentials);
    }
    // No message under the connectivity target may contain "Step ". This proves that none of the
    // runs reached a step.
    for (const auto& m : logs.take_messages(kConnectivityTarget)) {
        EXPECT_EQ(m.find("Step "), std::string::npos) << m;
    }
}

TEST_F(ConnectivityRun, ARefusedRelayPortFailsAtOnceWithTheSystemText) {
    REQUIRE_LOOPBACK_ONLY();
    // Nothing listens on this fresh address, so the TCP check to 3478 is refused immediately
    // instead of timing out.
    const std::string address = fresh_address();
    // No TURN and no STUN: the connection has no server and gathers without waiting.
    auto r = run({address, {{"use_turn", false}, {"turn_only", true}}, 1, {}, {}, {}, {}},
                 closed_endpoints());
    ASSERT_TRUE(r) << r.error();
    const json& tcp = (*r)["tcp_connectivity"];
    EXPECT_EQ(tcp["success"], false);
    EXPECT_EQ(tcp["error"], "Connection refused (os error 111)");
    EXPECT_EQ(tcp["message"],
              "TCP connection failed to " + address + ":3478: Connection refused (os error 111)");
    EXPECT_EQ(tcp["port"], 3478);
    EXPECT_EQ(tcp["suggested_tests"].size(), 5u);
    EXPECT_EQ(tcp["suggested_tests"][0],
              "telnet " + address + " 3478  # Test direct TCP connection");
    // A refusal comes back well under a second, even though the step could wait much longer.
    EXPECT_LT(tcp["duration_ms"].get<uint64_t>(), 1000u);
    const json& cloud = (*r)["aws_connectivity"];
    EXPECT_EQ(cloud["success"], true);
    EXPECT_EQ(cloud["warning"], true);
    // Both closed cloud endpoints give one issue each. The message joins them with "; " after its
    // prefix, and the check still counts as a success with a warning.
    ASSERT_EQ(cloud["issues"].size(), 2u);
    EXPECT_EQ(cloud["message"], "AWS connectivity not available (may not be required): " +
                                    cloud["issues"][0].get<std::string>() + "; " +
                                    cloud["issues"][1].get<std::string>());
    EXPECT_EQ(cloud["endpoints_tested"][0]["error"], "Connection refused (os error 111)");
    // With TURN off and TURN-only on, no ICE server is configured at all.
    EXPECT_EQ((*r)["ice_configuration"]["server_count"], 0);
    EXPECT_EQ((*r)["webrtc_peer_connection"]["message"],
              "No ICE candidates were gathered - network connectivity issues");
    // The timeout passed in the inputs, 1 here, is echoed into the report.
    EXPECT_EQ((*r)["timeout_seconds"], 1);
    EXPECT_EQ((*r)["suggested_cli_tests"].size(), 8u);
}

TEST_F(ConnectivityRun, AnUnresolvableNameFailsResolutionAndTheRunGoesOn) {
    REQUIRE_LOOPBACK_ONLY();
    // Names under .invalid are reserved and never resolve, so resolution fails on the resolver's
    // own error and not on a timeout.
    auto r = run({"relay.invalid", {{"use_turn", false}, {"turn_only", true}}, 30, {}, {}, {}, {}},
                 closed_endpoints());
    ASSERT_TRUE(r) << r.error();
    const json& dns = (*r)["dns_resolution"];
    EXPECT_EQ(dns["success"], false);
    const std::string error = dns["error"].get<std::string>();
    EXPECT_NE(error, "DNS resolution timeout");
    EXPECT_EQ(dns["message"], "DNS resolution failed for relay.invalid: " + error);
    EXPECT_EQ(dns["suggested_tests"], json::array({"nslookup relay.invalid", "dig relay.invalid"}));
    EXPECT_EQ((*r)["tcp_connectivity"]["success"], false);
    // The TCP check resolves the same name, so it fails with the very same error text.
    EXPECT_EQ((*r)["tcp_connectivity"]["error"], error);
    // Every step key is still present, which shows the run goes on after the DNS failure.
    for (const char* key : kStepKeys) {
        EXPECT_TRUE(r->contains(key)) << key;
    }
    EXPECT_EQ((*r)["recommendations"][0],
              "CRITICAL: DNS resolution failed - this blocks all connectivity");
    // The DNS troubleshooting section lists seven commands when resolution fails.
    EXPECT_EQ((*r)["advanced_diagnostics"]["dns_troubleshooting"]["commands"].size(), 7u);
}

TEST_F(ConnectivityRun, AStuckCloseIsGivenUpAfterTheCloseBoundAndTheRecordStays) {
    REQUIRE_LOOPBACK_ONLY();
    // The close bound is set to 1 s for this test only, and ScopedEnv restores the variable
    // afterwards.
    test_support::ScopedEnv bound("VELMORA_OSTREL_PEER_CONNECTION_CLOSE_TIMEOUT_SECS", "1");
    // The stack's own executor is held from just before the close until the run has returned.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> held = release->get_future().share();
    TestEnvironment env;
    env.cloud_endpoints = closed_endpoints();
    env.runtime = runtime;
    // Just before the close, a job is posted to the peer connection's own executor, and the hook
    // waits until that job is running. The job then blocks on held, so the close cannot complete.
    // started outlives the job's use of it, because the hook does not return until set_value has
    // run.
    env.before_close = [held](platform::rtc::PeerConnection& pc) {
        std::promise<void> started;
        auto running = started.get_future();
        asio::post(pc.executor(), [held, &started] {
            started.set_value();
            held.wait();
        });
        running.wait();
    };
    // The run is timed around block_on. The close should be given up after its 1 s bound, so the
    // whole run stays under 4 s.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = runtime->block_on(test_webrtc_connectivity(
        {fresh_address(), {{"use_turn", false}, {"turn_only", true}}, 30, {}, {}, {}, {}},
        std::move(env)));
    const auto took = std::chrono::steady_clock::now() - t0;
    // Released only after the time is measured, so the executor stays blocked for the whole run.
    // Releasing it here lets the held job end.
    release->set_value();
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(took, 4s);
    const json& pc = (*r)["webrtc_peer_connection"];
    EXPECT_EQ(pc["message"], "No ICE candidates were gathered - network connectivity issues");
    // The record taken before the close stays in the report: the connection state is still New,
    // and the overall result is present.
    EXPECT_EQ(pc["details"]["final_connection_state"], "New");
    EXPECT_TRUE(r->contains("overall_result"));
}

TEST_F(ConnectivityRun, ASilentRelayLeavesHostCandidatesOnlyAndFailsTheTurnCheck) {
    REQUIRE_LOOPBACK_ONLY();
    // Takes the relay's UDP port and never reads from it: neither STUN nor TURN answers.
    const std::string address = fresh_address();
    asio::io_context io;
    // Binding the relay's UDP port and never reading from it means STUN and TURN requests arrive
    // but get no answer. No TCP listener exists, so the TCP check fails too.
    asio::ip::udp::socket silent(io, {asio::ip::make_address(address), 3478});
    // The step timeout is 60 s, yet gathering must end within the step's own 10 s bound.
    auto r = run({address, {}, 60, {}, {}, "u", "p"}, closed_endpoints());
    ASSERT_TRUE(r) << r.error();
    const json& pc = (*r)["webrtc_peer_connection"];
    const json& details = pc["details"];
    // The stack gives up on the server within the step's 10 s bound.
    EXPECT_LT(details["ice_gathering_duration_ms"].get<uint64_t>(), 10000u) << pc.dump();
    // At least one host candidate is gathered from the local interfaces, while no reflexive or
    // relay candidate is.
    EXPECT_GE(details["host_candidates_count"].get<int>(), 1);
    EXPECT_EQ(details["srflx_candidates_count"], 0);
    EXPECT_EQ(details["relay_candidates_count"], 0);
    EXPECT_EQ(details["candidate_analysis"][1],
              "No STUN reflexive candidates - STUN server may not be accessible");
    EXPECT_EQ(pc["success"], false);
    EXPECT_EQ(pc["message"],
              "TURN server configured but no relay candidates were gathered - TURN server may not "
              "be working");
    EXPECT_EQ((*r)["tcp_connectivity"]["success"], false);
    // Both the TCP check and the peer-connection check fail, in that order.
    EXPECT_EQ((*r)["overall_result"]["failed_tests"],
              json::array({"tcp_connectivity", "webrtc_peer_connection"}));
}

}  // namespace
}  // namespace connectivity_run_test
