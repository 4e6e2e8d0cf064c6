/*
 * Tests the network monitor in two layers: first its pure helpers, then a live NetworkMonitor on
 * the shared test runtime. The helpers covered are interface-name classification, preference
 * scores, building a per-interface table from raw addresses, diffing two tables into change
 * events, the events' debug text and the ICE-restart rule. Live tests feed scans through a
 * scripted enumerator, collect the emitted changes in a mailbox through a registered callback, and
 * count the restart callbacks that tubes register with the change handler. Connectivity probing
 * runs against a loopback listener that the test closes and reopens. Log lines ending in the
 * conversation id "conv-nm" are asserted word for word through the log capture.
 */
#include "velmora-qor-webrtc/src/webrtc_network_monitor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/async/async.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/loopback.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"

namespace velmora_qor_webrtc {
namespace {

using namespace std::chrono_literals;
using platform::async::Duration;
using test_support::LogCapture;
using test_support::Mailbox;
namespace nc = network_change;

// ---- Pure parts: names, tables, changes and the restart rule --------------------------------

TEST(NetworkMonitorTypes, InterfaceNamesClassify) {
    // Near-miss names pin the matching rules: "lo0" is loopback but "lo1" is Unknown, "ETHERNET2"
    // matches in upper case, and "pdp_ip0" and "awdl0" fall through to Unknown.
    const std::pair<const char*, InterfaceType> cases[] = {
        {"en0", InterfaceType::Ethernet},
        {"eth1", InterfaceType::Ethernet},
        {"ETHERNET2", InterfaceType::Ethernet},
        {"enp3s0", InterfaceType::Ethernet},
        {"lo", InterfaceType::Loopback},
        {"lo0", InterfaceType::Loopback},
        {"LoopbackPseudo1", InterfaceType::Loopback},
        {"lo1", InterfaceType::Unknown},
        {"utun3", InterfaceType::Vpn},
        {"tun0", InterfaceType::Vpn},
        {"my-wireguard", InterfaceType::Vpn},
        {"wlan0", InterfaceType::WiFi},
        {"wlp2s0", InterfaceType::WiFi},
        {"Wi-Fi 2", InterfaceType::WiFi},
        {"wwan0", InterfaceType::Cellular},
        {"rmnet_lte", InterfaceType::Cellular},
        {"pdp_ip0", InterfaceType::Unknown},
        {"awdl0", InterfaceType::Unknown},
    };
    for (const auto& [name, type] : cases) {
        // Both sides are turned into names so a failing case prints readable type names, with the
        // interface name appended.
        EXPECT_EQ(interface_type_name(classify_interface_type(name)), interface_type_name(type))
            << name;
    }
    // Fixed preference score per type; Unknown (40) ranks above Vpn (30), and Loopback is lowest
    // at 10.
    const std::pair<InterfaceType, uint8_t> scores[] = {
        {InterfaceType::Ethernet, 90}, {InterfaceType::WiFi, 70}, {InterfaceType::Cellular, 50},
        {InterfaceType::Loopback, 10}, {InterfaceType::Vpn, 30},  {InterfaceType::Unknown, 40},
    };
    for (const auto& [type, score] : scores) {
        EXPECT_EQ(preference_score(type), score) << interface_type_name(type);
    }
}

TEST(NetworkMonitorTypes, ATableHasOneRecordPerInterfaceAndNoLoopback) {
    const auto t = std::chrono::steady_clock::now();
    // Five addresses reduce to two records: both loopback entries are dropped, and en0 keeps a
    // single record despite having two addresses.
    auto table = build_interface_table({{"lo", "127.0.0.1"},
                                        {"en0", "10.0.0.2"},
                                        {"en0", "fe80::1"},
                                        {"lo0", "::1"},
                                        {"wlan0", "2001:db8::5"}},
                                       t);
    ASSERT_EQ(table.size(), 2u);
    const auto& en0 = table.at("en0");
    // The first address listed for an interface wins, so the IPv4 entry stays and "fe80::1" is
    // discarded.
    EXPECT_EQ(en0.ip_address, "10.0.0.2");
    EXPECT_EQ(en0.interface_type, InterfaceType::Ethernet);
    EXPECT_TRUE(en0.is_active);
    EXPECT_EQ(en0.preference_score, 90);
    EXPECT_EQ(en0.last_seen, t);
    // Fresh records carry fixed default quality metrics rather than measured ones.
    EXPECT_DOUBLE_EQ(en0.quality_metrics.avg_latency_ms, 50.0);
    EXPECT_DOUBLE_EQ(en0.quality_metrics.packet_loss_rate, 0.0);
    EXPECT_EQ(en0.quality_metrics.bandwidth_bps, 1'000'000u);
    EXPECT_EQ(en0.quality_metrics.signal_strength, 80);
    EXPECT_EQ(en0.quality_metrics.quality_score, 80);
    EXPECT_EQ(table.at("wlan0").ip_address, "2001:db8::5");
    EXPECT_EQ(table.at("wlan0").preference_score, 70);
}

// A change as the tests compare it: added interfaces by name, the rest in their debug form.
std::string change_summary(const NetworkChangeEvent& e) {
    // Added events are cut to the interface name because their full debug form embeds the whole
    // record, including last_seen instants that differ per run.
    if (const auto* added = std::get_if<nc::InterfaceAdded>(&e)) {
        return "InterfaceAdded " + added->interface.name;
    }
    return debug_form(e);
}

// Maps each event through change_summary in order, so tests can compare the whole sequence
// directly.
std::vector<std::string> change_summaries(const std::vector<NetworkChangeEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(change_summary(e));
    }
    return out;
}

TEST(NetworkMonitorTypes, ScanDiffs) {
    using Addresses = std::vector<InterfaceAddress>;
    struct Case {
        const char* name;
        Addresses before, now;
        bool detect_ip = true, detect_interfaces = true;
        std::vector<std::string> changes;
    };
    // Each case diffs a before and a now table built at the same instant; the second case also
    // fixes the reporting order: address changes, then additions, then removals.
    const Case cases[] = {
        {"nothing changed", {{"en0", "10.0.0.2"}}, {{"en0", "10.0.0.2"}}, true, true, {}},
        {"a new address, an added and a removed interface",
         {{"en0", "10.0.0.2"}, {"wlan0", "192.168.1.5"}},
         {{"en0", "10.0.0.9"}, {"utun3", "100.64.0.1"}},
         true,
         true,
         {R"(IpAddressChanged { interface_name: "en0", old_ip: Some("10.0.0.2"), new_ip: Some("10.0.0.9") })",
          "InterfaceAdded utun3", R"(InterfaceRemoved { interface_name: "wlan0" })"}},
        {"address changes ignored when not watched",
         {{"en0", "10.0.0.2"}},
         {{"en0", "10.0.0.9"}, {"wlan0", "192.168.1.5"}},
         false,
         true,
         {"InterfaceAdded wlan0"}},
        {"added interfaces ignored when not watched, removed ones still told",
         {{"en0", "10.0.0.2"}},
         {{"wlan0", "192.168.1.5"}},
         true,
         false,
         {R"(InterfaceRemoved { interface_name: "en0" })"}},
        {"a loopback interface never shows",
         {{"en0", "10.0.0.2"}},
         {{"en0", "10.0.0.2"}, {"lo", "127.0.0.1"}},
         true,
         true,
         {}},
    };
    const auto t = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkMonitorConfig config;
        // Turning off IP detection suppresses only IpAddressChanged; turning off interface
        // detection suppresses additions, but removals are still reported, as the fourth case
        // shows.
        config.detect_ip_changes = c.detect_ip;
        config.detect_interface_changes = c.detect_interfaces;
        auto got = diff_interfaces(build_interface_table(c.before, t),
                                   build_interface_table(c.now, t), config);
        EXPECT_EQ(change_summaries(got), c.changes);
    }
}

TEST(NetworkMonitorTypes, DebugFormsOfChanges) {
    NetworkInterface iface;
    iface.name = "en0";
    iface.interface_type = InterfaceType::Ethernet;
    iface.is_active = true;
    iface.ip_address = "10.0.0.2";
    // A default Instant plus 3s and 5ns prints as tv_sec 3, tv_nsec 5 in the expected text.
    iface.last_seen = platform::async::Instant{} + 3s + 5ns;
    iface.quality_metrics = {50.0, 0.0, 1000000, 80, 80, platform::async::Instant{}};
    iface.preference_score = 90;
    // The expected strings fix the format: optionals as Some(...) or None, quotes inside names
    // escaped as \", floating values with ".0", and field-less events as their bare name.
    const std::pair<NetworkChangeEvent, std::string> cases[] = {
        {nc::InterfaceAdded{iface},
         R"(InterfaceAdded { interface: NetworkInterface { name: "en0", interface_type: Ethernet, )"
         R"(is_active: true, ip_address: Some("10.0.0.2"), last_seen: Instant { tv_sec: 3, )"
         R"(tv_nsec: 5 }, quality_metrics: NetworkQualityMetrics { avg_latency_ms: 50.0, )"
         R"(packet_loss_rate: 0.0, bandwidth_bps: 1000000, signal_strength: 80, quality_score: )"
         R"(80, last_measured: Instant { tv_sec: 0, tv_nsec: 0 } }, preference_score: 90 } })"},
        {nc::InterfaceRemoved{"wlan\"0"}, R"(InterfaceRemoved { interface_name: "wlan\"0" })"},
        {nc::InterfaceStatusChanged{"en0", true, false},
         R"(InterfaceStatusChanged { interface_name: "en0", was_active: true, now_active: false })"},
        {nc::IpAddressChanged{"en0", std::nullopt, "::1"},
         R"(IpAddressChanged { interface_name: "en0", old_ip: None, new_ip: Some("::1") })"},
        {nc::PrimaryInterfaceChanged{std::nullopt, "en1"},
         R"(PrimaryInterfaceChanged { old_interface: None, new_interface: "en1" })"},
        {nc::ConnectivityLost{}, "ConnectivityLost"},
        {nc::ConnectivityRestored{}, "ConnectivityRestored"},
        {nc::QualityDegraded{"en0", 12},
         R"(QualityDegraded { interface_name: "en0", quality_score: 12 })"},
    };
    for (const auto& [event, text] : cases) {
        EXPECT_EQ(debug_form(event), text);
    }
}

TEST(NetworkMonitorTypes, WhichChangesRestartIce) {
    NetworkInterface loopback;
    loopback.name = "lo";
    loopback.interface_type = InterfaceType::Loopback;
    NetworkInterface wifi;
    wifi.name = "wlan0";
    wifi.interface_type = InterfaceType::WiFi;
    // Only three cases return false: adding a loopback interface, an interface going from active
    // to inactive, and ConnectivityLost; every other case here restarts ICE.
    const std::pair<NetworkChangeEvent, bool> cases[] = {
        {nc::InterfaceAdded{wifi}, true},
        {nc::InterfaceAdded{loopback}, false},
        {nc::InterfaceRemoved{"en0"}, true},
        {nc::InterfaceStatusChanged{"en0", false, true}, true},
        {nc::InterfaceStatusChanged{"en0", true, false}, false},
        {nc::IpAddressChanged{"en0", "10.0.0.2", "10.0.0.3"}, true},
        {nc::PrimaryInterfaceChanged{"en0", "en1"}, true},
        {nc::ConnectivityLost{}, false},
        {nc::ConnectivityRestored{}, true},
        {nc::QualityDegraded{"en0", 10}, true},
    };
    for (const auto& [event, restart] : cases) {
        EXPECT_EQ(needs_ice_restart(event), restart) << debug_form(event);
    }
}

// ---- The monitor on a runtime ----------------------------------------------------------------

// Enumerator results handed out one per scan, in order; a text is a failure.
class ScriptedInterfaces {
  public:
    using Result = tl::expected<std::vector<InterfaceAddress>, std::string>;
    // Queues one result for a later scan; results are consumed in push order.
    void push(Result r) {
        std::lock_guard lock(st_->mu);
        st_->results.push_back(std::move(r));
    }
    InterfaceEnumerator enumerator() const {
        // The lambda holds its own reference to the shared state, so copies handed to the monitor
        // keep working after the ScriptedInterfaces object is gone.
        return [st = st_]() -> Result {
            std::lock_guard lock(st->mu);
            if (st->results.empty()) {
                // An exhausted script yields a failure, so an extra scan shows up as an
                // enumeration error.
                return tl::make_unexpected(std::string("script ran out"));
            }
            auto r = std::move(st->results.front());
            st->results.pop_front();
            return r;
        };
    }

  private:
    struct State {
        std::mutex mu;
        std::deque<Result> results;
    };
    // Shared so the test and every enumerator copy see the same queue under one mutex.
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

class NetworkMonitorTest : public test_support::WithRuntime {
  protected:
    std::shared_ptr<NetworkMonitor> make(NetworkMonitorConfig config,
                                         InterfaceEnumerator enumerator = nullptr) {
        NetworkMonitorDeps deps;
        // Without an enumerator the deps keep their default one.
        if (enumerator) {
            deps.enumerator = std::move(enumerator);
        }
        deps.runtime = test_support::rt();
        // This conversation id is the "conv-nm" that ends every asserted log line.
        return NetworkMonitor::create(std::move(config), std::string("conv-nm"), std::move(deps));
    }
    static NetworkMonitorConfig quick_config() {
        NetworkMonitorConfig c;
        // Zero settle delay makes scans report at once; the 50 ms check interval and 500 ms probe
        // timeout keep the connectivity tests within a few hundred milliseconds.
        c.change_settle_delay = Duration::zero();
        c.check_interval = Duration::from_millis(50);
        c.connectivity_timeout = Duration::from_millis(500);
        return c;
    }
    void scan(const std::shared_ptr<NetworkMonitor>& m) {
        // Blocks until one scan finishes; each call consumes exactly one scripted result.
        test_support::rt()->block_on(m->trigger_initial_scan());
    }
    // Every change a monitor hands on, as the tests compare them.
    static std::shared_ptr<Mailbox<std::string>> watch(const std::shared_ptr<NetworkMonitor>& m) {
        auto box = std::make_shared<Mailbox<std::string>>();
        // The callback returns a task, so summaries can arrive after the scan returns; tests wait
        // on the mailbox size before reading it.
        m->add_network_change_callback([box](NetworkChangeEvent e) { return note_change(box, e); });
        return box;
    }
    static platform::async::Task<void> note_change(std::shared_ptr<Mailbox<std::string>> box,
                                                   NetworkChangeEvent e) {
        box->push(change_summary(e));
        co_return;
    }
};

TEST_F(NetworkMonitorTest, TheFirstScanOnlyRecordsTheBaselineAndLaterScansRestartTubes) {
    auto& logs = LogCapture::get();
    ScriptedInterfaces script;
    // Four scripted scans: a baseline, one with an address change plus an addition and a removal,
    // the same set without loopback, and a failure.
    script.push(std::vector<InterfaceAddress>{
        {"lo", "127.0.0.1"}, {"en0", "10.0.0.2"}, {"wlan0", "192.168.1.5"}});
    script.push(std::vector<InterfaceAddress>{
        {"lo", "127.0.0.1"}, {"en0", "10.0.0.9"}, {"utun3", "100.64.0.1"}});
    script.push(std::vector<InterfaceAddress>{{"en0", "10.0.0.9"}, {"utun3", "100.64.0.1"}});
    script.push(tl::make_unexpected(std::string("Too many open files (os error 24)")));

    auto monitor = make(quick_config(), script.enumerator());
    auto changes = watch(monitor);
    auto handler = monitor->register_network_change_callback();
    std::atomic<int> restarts_a{0}, restarts_b{0};
    handler->register_tube("tube-a", [&] { restarts_a.fetch_add(1); });
    handler->register_tube("tube-b", [&] { restarts_b.fetch_add(1); });
    const std::string detected = "Network change detected: ";

    scan(monitor);
    // The baseline table holds en0 and wlan0; lo is dropped.
    EXPECT_EQ(monitor->interfaces().size(), 2u);
    EXPECT_TRUE(logs.containing(kNetworkMonitorTarget, detected).empty())
        << "a connection just established has nothing to restart for";

    scan(monitor);
    const std::vector<std::string> second = {
        R"(IpAddressChanged { interface_name: "en0", old_ip: Some("10.0.0.2"), new_ip: Some("10.0.0.9") })",
        "InterfaceAdded utun3", R"(InterfaceRemoved { interface_name: "wlan0" })"};
    // Each of the second scan's three changes restarts every registered tube, so each tube ends at
    // three calls and three "detected" lines are logged.
    ASSERT_TRUE(changes->wait_size(3));
    EXPECT_EQ(changes->snapshot(), second);
    ASSERT_TRUE(test_support::wait_until([&] { return restarts_a == 3 && restarts_b == 3; }));
    EXPECT_EQ(logs.containing(kNetworkMonitorTarget, detected).size(), 3u);

    // Only lo differs from the previous scan, and loopback never enters the table, so no change is
    // reported.
    scan(monitor);
    EXPECT_EQ(logs.containing(kNetworkMonitorTarget, detected).size(), 3u) << "nothing changed";

    // A failed listing is taken as no interfaces at all.
    scan(monitor);
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Failed to enumerate network interfaces: Too many open files (os error "
                         "24) (conversation_id: conv-nm)"));
    // The empty table after the failure removes both remaining interfaces, giving two more changes
    // and two more restarts per tube, five in all.
    ASSERT_TRUE(changes->wait_size(5));
    auto all = changes->snapshot();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
              (std::vector<std::string>{R"(InterfaceRemoved { interface_name: "en0" })",
                                        R"(InterfaceRemoved { interface_name: "utun3" })"}));
    ASSERT_TRUE(test_support::wait_until([&] { return restarts_a == 5 && restarts_b == 5; }));
    EXPECT_TRUE(monitor->interfaces().empty());
}

TEST_F(NetworkMonitorTest, TheRestartTableCallsWhatIsRegistered) {
    auto& logs = LogCapture::get();
    auto monitor = make(quick_config());
    auto handler = monitor->register_network_change_callback();
    // The returned handler counts as one registered callback on the monitor.
    EXPECT_EQ(monitor->callback_count(), 1u);
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Registered network change callback (conversation_id: conv-nm)"));
    std::vector<std::string> calls;
    handler->register_tube("t1", [&] { calls.push_back("t1 old"); });
    // Registering the same tube id again replaces the earlier callback, so "t1 old" must never
    // run.
    handler->register_tube("t1", [&] { calls.push_back("t1"); });
    handler->register_tube("t2", [&] { calls.push_back("t2"); });

    handler->trigger_ice_restart("t1", "connection failed");
    // A restart for an unknown tube only logs at Debug level and calls nothing.
    handler->trigger_ice_restart("nobody", "connection disconnected");
    EXPECT_EQ(calls, std::vector<std::string>{"t1"}) << "the later registration replaced the first";
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Triggering ICE restart for tube t1 due to: connection failed "
                         "(conversation_id: conv-nm)"));
    EXPECT_EQ(logs.level_of("No ICE restart callback registered for tube nobody (conversation_id: "
                            "conv-nm)"),
              platform::log::Level::Debug);

    calls.clear();
    // handle_network_change applies the restart rule to one event over the handler's current tube
    // table.
    test_support::rt()->block_on(handle_network_change(
        std::string("conv-nm"), nc::ConnectivityLost{}, handler->tube_callbacks()));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Network change does not require ICE restart: ConnectivityLost "
                         "(conversation_id: conv-nm)"));
    // ConnectivityRestored restarts every tube; the order of the calls is not fixed, hence the
    // sort.
    test_support::rt()->block_on(handle_network_change(
        std::string("conv-nm"), nc::ConnectivityRestored{}, handler->tube_callbacks()));
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Network change requires ICE restart: ConnectivityRestored "
                         "(conversation_id: conv-nm)"));
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Triggering ICE restart for tube t2 due to network change "
                         "(conversation_id: conv-nm)"));

    handler->unregister_tube("t1");
    // A second unregister of the same id logs nothing, as the count of one shows.
    handler->unregister_tube("t1");
    EXPECT_EQ(logs.count(kNetworkMonitorTarget,
                         "Unregistered tube t1 from network change notifications "
                         "(conversation_id: conv-nm)"),
              1u);
    calls.clear();
    handler->trigger_ice_restart("t1", "connection failed");
    EXPECT_TRUE(calls.empty());
}

// A tube whose restart callback leaves the table (its peer connection closing) must not
// deadlock the change that called it.
TEST_F(NetworkMonitorTest, ARestartCallbackMayUnregisterItsTube) {
    auto monitor = make(quick_config());
    auto handler = monitor->register_network_change_callback();
    std::atomic<int> calls{0};
    // The callback captures the raw handler pointer and removes its own entry while the change is
    // still being handled.
    handler->register_tube("self-removing", [&, h = handler.get()] {
        calls.fetch_add(1);
        h->unregister_tube("self-removing");
    });
    // Spawned with a five-second wait, so a deadlock fails the assertion instead of hanging the
    // run; no conversation id is given here.
    auto done = test_support::rt()->spawn(handle_network_change(
        std::nullopt, nc::InterfaceRemoved{"en0"}, handler->tube_callbacks()));
    ASSERT_TRUE(done.wait_for(5s).has_value());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(handler->tube_callbacks().empty());
}

// A listener on loopback that can be closed and opened again on the same port.
class ProbeTarget {
  public:
    // Port 0 lets the system pick a free port, which open records for later reopening.
    ProbeTarget() { open(0); }
    void open(uint16_t port) {
        // Emplacing replaces any previous acceptor, destroying it before the new one is made.
        acceptor_.emplace(io_);
        asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
        acceptor_->open(at.protocol());
        // Address reuse lets reopen bind the same port again soon after close.
        acceptor_->set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_->bind(at);
        acceptor_->listen();
        port_ = acceptor_->local_endpoint().port();
    }
    void close() { acceptor_.reset(); }
    void reopen() { open(port_); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    // Declared before the acceptor, so the acceptor is destroyed first while its io_context still
    // exists.
    asio::io_context io_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    uint16_t port_ = 0;
};

TEST_F(NetworkMonitorTest, ProbesFollowAListenerThatClosesAndOpensAgain) {
    REQUIRE_LOOPBACK_ONLY();
    auto& logs = LogCapture::get();
    ProbeTarget target;
    auto config = quick_config();
    // The first endpoint has no numeric port and the second points at port 1; the state changes in
    // this test follow only the target being closed and reopened.
    config.connectivity_check_endpoints = {"127.0.0.1:notaport", "127.0.0.1:1", target.endpoint()};
    auto monitor = make(config);
    auto changes = watch(monitor);
    auto handler = monitor->register_network_change_callback();
    std::atomic<int> restarts{0};
    handler->register_tube("tube-p", [&] { restarts.fetch_add(1); });

    // Starting spawns two tracked tasks, which the stop below aborts.
    monitor->start_monitoring();
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Network monitoring started (2 tasks tracked, conversation_id: conv-nm)"));
    // The first probe round only sets the state; no change event is emitted for it.
    ASSERT_TRUE(test_support::wait_until([&] { return monitor->connectivity_state() == 2; }));
    EXPECT_EQ(changes->size(), 0u) << "the first check only learns the state";

    // Closing the listener yields ConnectivityLost and state 1; reopening it then yields
    // ConnectivityRestored.
    target.close();
    ASSERT_TRUE(changes->wait_size(1));
    EXPECT_EQ(monitor->connectivity_state(), 1);
    target.reopen();
    ASSERT_TRUE(changes->wait_size(2));
    EXPECT_EQ(changes->snapshot(),
              (std::vector<std::string>{"ConnectivityLost", "ConnectivityRestored"}));
    // ConnectivityLost restarts nothing, so the single restart comes from the restoration.
    ASSERT_TRUE(test_support::wait_until([&] { return restarts.load() == 1; }))
        << "only the restoration restarts";

    monitor->stop_monitoring();
    EXPECT_FALSE(monitor->is_running());
    EXPECT_TRUE(logs.has(kNetworkMonitorTarget,
                         "Network monitoring: Aborted 2 tasks immediately (conversation_id: "
                         "conv-nm)"));
    EXPECT_TRUE(
        logs.has(kNetworkMonitorTarget, "Network monitoring stopped (conversation_id: conv-nm)"));
    target.close();
    // 300 ms spans six 50 ms check intervals, enough for a running monitor to notice the closed
    // listener.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes->size(), 2u) << "a stopped monitor probes no more";
    EXPECT_EQ(restarts.load(), 1);
}

TEST_F(NetworkMonitorTest, AnEmptyEndpointListIsAlwaysReachable) {
    auto monitor = make(quick_config());
    auto changes = watch(monitor);
    monitor->start_monitoring();
    // With no endpoints the state still reaches 2, and no changes appear over the following
    // checks.
    ASSERT_TRUE(test_support::wait_until([&] { return monitor->connectivity_state() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes->size(), 0u);
    monitor->stop_monitoring();
}

TEST_F(NetworkMonitorTest, StartingTwiceDoesNothingAndAStopAllowsANewStart) {
    auto& logs = LogCapture::get();
    auto monitor = make(quick_config());
    const std::string started =
        "Network monitoring started (2 tasks tracked, conversation_id: conv-nm)";
    monitor->start_monitoring();
    // A second start while running adds no tasks and logs no second start message.
    monitor->start_monitoring();
    EXPECT_EQ(monitor->task_count(), 2u);
    EXPECT_EQ(logs.count(kNetworkMonitorTarget, started), 1u);
    monitor->stop_monitoring();
    EXPECT_EQ(monitor->task_count(), 0u);
    // Stopping again finds no tasks, so the abort message is logged only once.
    monitor->stop_monitoring();
    EXPECT_EQ(logs.count(kNetworkMonitorTarget,
                         "Network monitoring: Aborted 2 tasks immediately (conversation_id: "
                         "conv-nm)"),
              1u)
        << "a second stop finds no tasks";
    // After a stop, start works again and tracks two new tasks.
    monitor->start_monitoring();
    EXPECT_EQ(monitor->task_count(), 2u);
    EXPECT_EQ(logs.count(kNetworkMonitorTarget, started), 2u);
    monitor->stop_monitoring();
}

// A peer connection that goes away without stopping its monitor must not leave it probing for
// the rest of the process.
TEST_F(NetworkMonitorTest, ADroppedMonitorEndsItsTasks) {
    // Counts live runtime tasks first, so the check does not depend on tasks left by other tests.
    const size_t before = test_support::rt()->live_tasks();
    auto monitor = make(quick_config());
    monitor->start_monitoring();
    ASSERT_TRUE(test_support::wait_until([&] { return monitor->connectivity_state() == 2; }));
    EXPECT_EQ(test_support::rt()->live_tasks(), before + 2);
    // Dropping the last reference must end both tasks; the wait allows up to five seconds for them
    // to finish.
    monitor.reset();
    EXPECT_TRUE(test_support::wait_until([&] { return test_support::rt()->live_tasks() == before; },
                                         5000ms));
}

}  // namespace
}  // namespace velmora_qor_webrtc
