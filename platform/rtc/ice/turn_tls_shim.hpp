#pragma once
// TURN over TLS for libnice, whose own TLS relay type sends plain TCP: a listener on 127.0.0.1
// that libnice uses as a TURN/TCP server, carrying each accepted connection over a TLS connection
// to the real server. The server's certificate is verified against the system trust store, or
// the CA file of the settings, and its name (or IP address) against the URL's host.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/ice/types.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace platform::rtc::ice {

class TurnTlsShim : public std::enable_shared_from_this<TurnTlsShim> {
  public:
    struct Target {
        std::string host;  // as in the URL: the name the certificate must hold
        uint16_t port = 0;
        std::vector<std::string> addresses;  // resolved, tried in order
        std::string ca_file;                 // empty: the system trust store
    };

    static Result<std::shared_ptr<TurnTlsShim>> start(
        const std::shared_ptr<async::Runtime>& runtime, Target target);
    ~TurnTlsShim();

    // The loopback port libnice connects to.
    uint16_t port() const { return port_; }
    // Stops accepting and ends every relayed connection.
    void close();
    // Why the last connection to the server failed; empty when none did.
    std::string last_error() const;

  private:
    struct Connection;
    TurnTlsShim(const std::shared_ptr<async::Runtime>& runtime, Target target);
    async::Task<void> accept_loop();
    async::Task<void> relay(std::shared_ptr<Connection> conn);
    void note_error(std::string text);

    std::weak_ptr<async::Runtime> runtime_;
    Target target_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    bool closed_ = false;
    std::vector<std::weak_ptr<Connection>> connections_;
    std::string last_error_;
};

}  // namespace platform::rtc::ice
