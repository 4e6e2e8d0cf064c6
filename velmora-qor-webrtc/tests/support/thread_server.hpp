#pragma once
// A loopback TCP server whose every accepted connection runs `serve` on a thread of its own, with
// blocking sockets: what the far end of a tunnel does is then plain to read where it is used.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

namespace velmora_qor_webrtc::testing {

class ThreadServer {
  public:
    using Serve = std::function<void(asio::ip::tcp::socket&)>;

    // Listens at once, so that port() is known before start().
    explicit ThreadServer(asio::ip::address_v4 address = asio::ip::address_v4::loopback()) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind({address, 0});
        acceptor_.listen();
    }
    explicit ThreadServer(Serve serve) : ThreadServer() { start(std::move(serve)); }
    ThreadServer(const ThreadServer&) = delete;
    ThreadServer& operator=(const ThreadServer&) = delete;

    // Accepts from now on; call once.
    void start(Serve serve) {
        serve_ = std::move(serve);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~ThreadServer() {
        // Wakes the blocked accept, and any connection a failed check left waiting for its peer.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (accept_thread_.joinable()) {
            accept_thread_.join();
        }
        std::lock_guard lock(mu_);
        for (auto& s : sockets_) {
            ::shutdown(s->native_handle(), SHUT_RDWR);
        }
        for (auto& t : workers_) {
            t.join();
        }
    }

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    void accept_loop() {
        for (;;) {
            std::error_code ec;
            auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
            acceptor_.accept(*socket, ec);
            if (ec) {
                return;
            }
            std::lock_guard lock(mu_);
            // Kept open until the server goes, so a shutdown never hits a reused descriptor.
            sockets_.push_back(socket);
            workers_.emplace_back([this, socket] { serve_(*socket); });
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    Serve serve_;
    std::thread accept_thread_;
    std::mutex mu_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> workers_;
};

}  // namespace velmora_qor_webrtc::testing
