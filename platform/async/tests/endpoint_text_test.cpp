/*
 * Checks that endpoint_text writes address:port, with IPv6 addresses in brackets and IPv4 ones
 * bare, for port 0 and the highest port as well.
 */
#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>

#include "platform/async/endpoint_text.hpp"

TEST(EndpointText, BracketsOnlyIpv6Addresses) {
    using asio::ip::make_address;
    using asio::ip::tcp;
    struct Case {
        const char* address;
        uint16_t port;
        const char* text;
    };
    for (const Case& c :
         {Case{"127.0.0.1", 8080, "127.0.0.1:8080"}, Case{"::1", 443, "[::1]:443"},
          Case{"0.0.0.0", 0, "0.0.0.0:0"}, Case{"fe80::1:2", 65535, "[fe80::1:2]:65535"}}) {
        EXPECT_EQ(platform::async::endpoint_text(tcp::endpoint(make_address(c.address), c.port)),
                  c.text);
    }
}
