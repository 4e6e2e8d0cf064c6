/*
 * Checks that only loopback is up, and runs a blocking TCP server with one thread per connection.
 * The constructor binds and listens, start() launches the accept thread, and each accepted socket
 * gets its own worker that runs serve_. The destructor shuts down the listening socket to end
 * accept(), then shuts down each connection and joins the workers.
 */
#include "test-support/loopback.hpp"

#include <ifaddrs.h>
#include <net/if.h>

namespace test_support {

bool only_loopback() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // If getifaddrs fails, the result is false, so REQUIRE_LOOPBACK_ONLY skips the test.
        return false;
    }
    bool loopback_up = false;
    bool other_up = false;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // Interfaces that are down or have no address are ignored, so they do not count as other
        // interfaces.
        if (it->ifa_addr == nullptr || !(it->ifa_flags & IFF_UP)) {
            continue;
        }
        (it->ifa_flags & IFF_LOOPBACK ? loopback_up : other_up) = true;
    }
    freeifaddrs(list);
    return loopback_up && !other_up;
}

ThreadServer::ThreadServer(asio::ip::address_v4 address) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    // Port 0 lets the kernel pick a free port, which port() reads back.
    acceptor_.bind({address, 0});
    acceptor_.listen();
}

void ThreadServer::start(Serve serve) {
    serve_ = std::move(serve);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

ThreadServer::~ThreadServer() {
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

void ThreadServer::accept_loop() {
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
        // Workers are joined only in the destructor, so serve_ must return once its socket is shut
        // down.
        workers_.emplace_back([this, socket] { serve_(*socket); });
    }
}

}  // namespace test_support
