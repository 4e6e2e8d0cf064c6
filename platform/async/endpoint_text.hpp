#pragma once
// How the system prints a TCP endpoint in its logs and errors: "127.0.0.1:8080", "[::1]:8080".
// Declared against asio's own forward names, so that users need not pull in the socket headers.
#include <string>

namespace asio::ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace asio::ip

namespace platform::async {

std::string endpoint_text(const asio::ip::basic_endpoint<asio::ip::tcp>& endpoint);

}  // namespace platform::async
