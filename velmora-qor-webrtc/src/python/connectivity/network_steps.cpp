// Steps 1 to 4: what the operating system alone says about the way to the relay. Every
// connection is opened only to prove reachability and closed at once; nothing is sent on it.
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/time.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/models/resolve.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/public_names.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/steps.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/summary.hpp"

namespace velmora_qor_webrtc::python::connectivity {

namespace {

using nlohmann::json;
using platform::async::Duration;
using platform::async::Task;
using Clock = std::chrono::steady_clock;

// Steps 1 and 3 each get one 5 s bound; step 2 gets 3 s per endpoint, so its total grows with the
// number of endpoints.
constexpr Duration kResolveBound = Duration::from_secs(5);
constexpr Duration kCloudBound = Duration::from_secs(3);
constexpr Duration kRelayBound = Duration::from_secs(5);

// None once connected; else the display text of the last failure.
Task<std::optional<std::string>> connect_and_close(std::string host, uint16_t port) {
    // Tries each resolved address in order and stops at the first that connects. After a failed
    // run, only the error of the final address is reported.
    auto lookup = resolve_host(std::move(host));
    auto resolved = co_await std::move(lookup);
    if (!resolved) {
        co_return system_error_text(resolved.error());
    }
    // An empty answer is treated as a failure here, unlike in step 1, which reports success with
    // zero addresses.
    if (resolved->empty()) {
        co_return std::string("could not resolve to any addresses");
    }
    auto ex = co_await asio::this_coro::executor;
    std::error_code last;
    for (const auto& address : *resolved) {
        // Each address gets a fresh socket, which closes when it leaves scope after a failed
        // attempt.
        asio::ip::tcp::socket socket(ex);
        co_await socket.async_connect(asio::ip::tcp::endpoint(address, port),
                                      asio::redirect_error(asio::use_awaitable, last));
        if (!last) {
            std::error_code ignored;
            // The connection has already proved reachability, so an error while closing it is
            // ignored.
            socket.close(ignored);
            co_return std::nullopt;
        }
    }
    co_return system_error_text(last);
}

// None when the bound passed first; else what connect_and_close gave.
Task<std::optional<std::optional<std::string>>> bounded_connect(std::string host, uint16_t port,
                                                                Duration bound) {
    auto attempt = connect_and_close(std::move(host), port);
    co_return co_await platform::async::timeout(bound, std::move(attempt));
}

// The failure builders put the server as given into the message and the command_host form into the
// suggested shell commands.
json dns_failure(const std::string& server, const std::string& host, uint64_t ms,
                 const std::string& error) {
    return json::object(
        {{"duration_ms", ms},
         {"error", error},
         {"it_diagnosis",
          "DNS resolution failure indicates either the hostname is incorrect, DNS servers are "
          "unreachable, or network connectivity is blocked"},
         {"message", fmt::format("DNS resolution failed for {}: {}", server, error)},
         {"success", false},
         {"suggested_tests",
          json::array({fmt::format("nslookup {}", host), fmt::format("dig {}", host)})}});
}

json dns_timeout(const std::string& server, const std::string& host, uint64_t ms) {
    return json::object(
        {{"duration_ms", ms},
         {"error", "DNS resolution timeout"},
         {"it_diagnosis",
          "DNS timeout suggests network connectivity issues, DNS server problems, or restrictive "
          "firewall rules blocking DNS queries"},
         {"message", fmt::format("DNS resolution timed out for {}", server)},
         {"success", false},
         {"suggested_tests",
          json::array(
              {fmt::format("ping {}  # Test basic internet connectivity", kResolverA.address),
               fmt::format("nslookup {}  # Test if DNS is working at all", kWellKnownDomain),
               fmt::format("telnet {} 53  # Test if DNS port is accessible", host),
               "Check firewall rules for outbound UDP/53 and TCP/53",
               "Verify corporate proxy/DNS filtering settings"})}});
}

json relay_tcp_failure(const std::string& server, const std::string& host, uint64_t ms,
                       const std::string& error) {
    return json::object(
        {{"duration_ms", ms},
         {"error", error},
         {"it_diagnosis",
          "TCP connection failure indicates firewall blocking, incorrect routing, or server "
          "unavailability"},
         {"message", fmt::format("TCP connection failed to {}:3478: {}", server, error)},
         {"port", kRelayPort},
         {"success", false},
         {"suggested_tests",
          json::array({fmt::format("telnet {} 3478  # Test direct TCP connection", host),
                       fmt::format("nc -v {} 3478  # Alternative TCP connection test", host),
                       "Check firewall rules for outbound TCP/3478",
                       "Verify corporate firewall/proxy settings",
                       "Test from different network if possible"})}});
}

json relay_tcp_timeout(const std::string& server, const std::string& host, uint64_t ms) {
    return json::object(
        {{"duration_ms", ms},
         {"error", "Connection timeout"},
         {"it_diagnosis",
          "TCP timeout typically indicates firewall blocking, network routing issues, or server "
          "overload"},
         {"message", fmt::format("TCP connection timed out to {}:3478", server)},
         {"port", kRelayPort},
         {"success", false},
         {"suggested_tests",
          json::array({fmt::format("ping {}  # Test if server is reachable", host),
                       fmt::format("traceroute {}  # Check network path", host),
                       fmt::format("nmap -p 3478 {}  # Check if port is open", host),
                       "Check corporate firewall for TCP/3478 restrictions",
                       "Verify no local firewall software is blocking"})}});
}

}  // namespace

// Operating-system errors get their number appended, as "<message> (os error <value>)"; errors of
// any other category give the message alone.
std::string system_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        ec.category() == asio::error::get_system_category()) {
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    }
    return ec.message();
}

// Three outcomes: the bound passed first, resolution failed, or it succeeded. ms is measured
// before any record is built, so the record-building time is not included.
Task<Json> dns_resolution_step(std::string server) {
    VQ_INFO(kConnectivityTarget, "Step 1: Testing DNS resolution for {}", server);
    const auto start = Clock::now();
    auto lookup = resolve_host(server);
    auto answered = co_await platform::async::timeout(kResolveBound, std::move(lookup));
    const uint64_t ms = elapsed_ms(start);
    const std::string host = command_host(server);
    if (!answered) {
        co_return dns_timeout(server, host, ms);
    }
    if (!*answered) {
        co_return dns_failure(server, host, ms, system_error_text(answered->error()));
    }
    json ips = json::array();
    // No empty check here: an empty address list still gives success with "to 0 IP addresses".
    for (const auto& address : **answered) {
        ips.push_back(address.to_string());
    }
    const size_t count = ips.size();
    co_return json::object(
        {{"duration_ms", ms},
         {"message", fmt::format("Successfully resolved {} to {} IP addresses", server, count)},
         {"resolved_ips", std::move(ips)},
         {"success", true}});
}

// Endpoints are tried one after another, each bounded at 3 s. Unreachable endpoints never make the
// step fail; they only set warning and fill issues.
Task<Json> cloud_reachability_step(std::vector<CloudEndpoint> endpoints) {
    VQ_INFO(kConnectivityTarget, "Step 2: Testing AWS infrastructure connectivity");
    const auto start = Clock::now();
    json issues = json::array();
    json tested = json::array();
    for (const auto& endpoint : endpoints) {
        const std::string name = fmt::format("{}:{}", endpoint.host, endpoint.port);
        auto attempt = bounded_connect(endpoint.host, endpoint.port, kCloudBound);
        auto outcome = co_await std::move(attempt);
        if (outcome && !*outcome) {
            tested.push_back(json::object(
                {{"endpoint", name},
                 {"message", fmt::format("Successfully connected to {}", endpoint.host)},
                 {"success", true}}));
            continue;
        }
        // Example: if the second of two endpoints times out, issues holds "Connection timeout to
        // <host>" and the message appends it after the "may not be required" text.
        const std::string error = outcome ? **outcome : std::string("Connection timeout");
        issues.push_back(outcome ? fmt::format("Failed to connect to {}: {}", endpoint.host, error)
                                 : fmt::format("Connection timeout to {}", endpoint.host));
        tested.push_back(json::object({{"endpoint", name}, {"error", error}, {"success", false}}));
    }
    // An empty endpoint list leaves issues empty, so the step reports every endpoint as
    // accessible.
    const bool all_reachable = issues.empty();
    std::string message = "AWS infrastructure endpoints are accessible";
    if (!all_reachable) {
        message = "AWS connectivity not available (may not be required): ";
        for (size_t i = 0; i < issues.size(); ++i) {
            message += (i == 0 ? "" : "; ") + issues[i].get<std::string>();
        }
    }
    co_return json::object({{"duration_ms", elapsed_ms(start)},
                            {"endpoints_tested", std::move(tested)},
                            {"issues", std::move(issues)},
                            {"message", std::move(message)},
                            {"success", true},
                            {"warning", !all_reachable}});
}

// Same three outcomes as step 1, through bounded_connect to the relay port with the 5 s bound.
Task<Json> relay_tcp_step(std::string server) {
    VQ_INFO(kConnectivityTarget, "Step 3: Testing TCP connectivity to {}:3478", server);
    const auto start = Clock::now();
    auto attempt = bounded_connect(server, kRelayPort, kRelayBound);
    auto outcome = co_await std::move(attempt);
    const uint64_t ms = elapsed_ms(start);
    const std::string host = command_host(server);
    if (!outcome) {
        co_return relay_tcp_timeout(server, host, ms);
    }
    if (*outcome) {
        co_return relay_tcp_failure(server, host, ms, **outcome);
    }
    co_return json::object(
        {{"duration_ms", ms},
         {"message", fmt::format("Successfully connected to {}:3478 via TCP", server)},
         {"port", kRelayPort},
         {"success", true}});
}

// Runs synchronously on its own io_context. Port 0 lets the operating system pick a free port, and
// a failed open skips bind, so either error yields the failure record.
Json udp_binding_step() {
    VQ_INFO(kConnectivityTarget, "Step 4: Testing UDP socket binding");
    const auto start = Clock::now();
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    }
    if (ec) {
        const std::string error = system_error_text(ec);
        return json::object(
            {{"duration_ms", elapsed_ms(start)},
             {"error", error},
             {"it_diagnosis",
              "UDP socket binding failure indicates local network restrictions or system "
              "resource limits"},
             {"message", fmt::format("Failed to bind UDP socket: {}", error)},
             {"success", false},
             {"suggested_tests", json::array({"netstat -ul  # Check UDP ports in use",
                                              "ss -ul  # Alternative UDP port listing",
                                              "Check local firewall software settings",
                                              "Verify system ulimits for socket creation",
                                              "Test with admin/root privileges if permitted"})}});
    }
    // If the local address cannot be read it stays "unknown", but the bind already worked, so the
    // step still succeeds.
    const auto local = socket.local_endpoint(ec);
    std::string local_address = "unknown";
    if (!ec) {
        local_address = fmt::format("{}:{}", local.address().to_string(), local.port());
    }
    // ec is reused and not checked after close; a close error does not change the result.
    socket.close(ec);
    return json::object({{"duration_ms", elapsed_ms(start)},
                         {"local_address", std::move(local_address)},
                         {"message", "Successfully bound UDP socket for STUN/TURN communication"},
                         {"success", true}});
}

}  // namespace velmora_qor_webrtc::python::connectivity
