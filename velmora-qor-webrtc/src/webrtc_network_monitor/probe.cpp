/*
 * Decides reachability by opening TCP connections and closing them at once. connect_once parses
 * the port, resolves the host and tries each resolved address. probe_endpoint bounds that with a
 * timeout and turns every failure except cancellation into false. probe_connectivity tries the
 * endpoints in turn.
 */
#include "velmora-qor-webrtc/src/webrtc_network_monitor/probe.hpp"

#include <charconv>
#include <exception>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/time.hpp"
#include "velmora-qor-webrtc/src/models/resolve.hpp"

namespace velmora_qor_webrtc {

namespace {

platform::async::Task<bool> connect_once(std::string endpoint) {
    // Splitting at the last colon keeps an IPv6 host such as "[::1]:443" whole. from_chars fails
    // when the text after the colon does not begin with a digit or its value exceeds 65535, as in
    // "host:70000".
    const size_t colon = endpoint.rfind(':');
    uint16_t port = 0;
    if (colon == std::string::npos ||
        std::from_chars(endpoint.data() + colon + 1, endpoint.data() + endpoint.size(), port).ec !=
            std::errc{}) {
        co_return false;
    }
    // The whole "host:port" text goes to the resolver; the socket connects to the port parsed
    // here.
    auto addresses = co_await resolve_host_port(endpoint);
    if (!addresses) {
        co_return false;
    }
    auto ex = co_await asio::this_coro::executor;
    // Addresses are tried in the order resolved. A failed connect moves on to the next address,
    // and the first success closes the socket and answers true.
    for (const auto& address : *addresses) {
        asio::ip::tcp::socket socket(ex);
        std::error_code ec;
        co_await socket.async_connect(asio::ip::tcp::endpoint(address, port),
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            socket.close(ec);
            co_return true;
        }
    }
    co_return false;
}

}  // namespace

platform::async::Task<bool> probe_endpoint(std::string endpoint, platform::async::Duration limit) {
    try {
        auto attempt = connect_once(std::move(endpoint));
        // answered is empty when `limit` runs out before the attempt finishes, and value_or turns
        // that into false.
        auto answered = co_await platform::async::timeout(limit, std::move(attempt));
        co_return answered.value_or(false);
    } catch (...) {
        // A cancelled probe is the monitor stopping: that must reach the monitor's task.
        if (platform::async::is_cancellation(std::current_exception())) {
            throw;
        }
    }
    co_return false;
}

platform::async::Task<bool> probe_connectivity(std::vector<std::string> endpoints,
                                               platform::async::Duration limit) {
    if (endpoints.empty()) {
        co_return true;
    }
    for (auto& endpoint : endpoints) {
        // Each endpoint gets the full limit on its own. With three silent endpoints and a 3 s
        // limit, one probe can take about 9 s.
        if (co_await probe_endpoint(std::move(endpoint), limit)) {
            co_return true;
        }
    }
    co_return false;
}

}  // namespace velmora_qor_webrtc
