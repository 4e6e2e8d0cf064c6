/*
 * Formats an endpoint as address:port, bracketing IPv6 addresses so their colons stay apart from
 * the port's.
 */
#include "platform/async/endpoint_text.hpp"

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>

namespace platform::async {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v6()) {
        return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace platform::async
