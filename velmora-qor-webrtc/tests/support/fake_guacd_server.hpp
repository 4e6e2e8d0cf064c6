#pragma once
// A guacd on loopback for the connection tests: it answers the handshake (args after select,
// ready after connect), then records every instruction it receives and writes what the test tells
// it to, when the test tells it to. It can acknowledge each upload blob as guacd does, and it can
// stay silent from the start (a guacd that never answers).
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "tessel-protocol/src/streaming.hpp"

namespace test_support {

struct FakeGuacdOptions {
    bool answer_handshake = true;
    // Written in the same segment as ready: the session's first bytes.
    std::string after_ready;
    // Every blob received is answered with an ack for its stream.
    bool ack_blobs = false;
};

class FakeGuacdServer {
  public:
    explicit FakeGuacdServer(FakeGuacdOptions options = {})
        : options_(std::move(options)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeGuacdServer() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        {
            std::lock_guard lock(mu_);
            if (socket_) {
                ::shutdown(socket_->native_handle(), SHUT_RDWR);
            }
        }
        thread_.join();
    }

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    // Waits (bounded) for the handshake to be done; then write() reaches the relay.
    bool wait_session(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return session_; });
    }
    // One write of these bytes, as one segment.
    void write(const std::string& bytes) {
        std::lock_guard lock(write_mu_);
        std::error_code ec;
        asio::write(*socket_, asio::buffer(bytes), ec);
    }
    // guacd's end: its side of the connection is shut down for sending.
    void end() {
        std::error_code ec;
        socket_->shutdown(asio::socket_base::shutdown_send, ec);
    }
    // The instructions received after the handshake, whole, in order.
    std::vector<std::string> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    // The end of stream from the connection reached guacd.
    bool peer_ended() const { return peer_ended_; }

  private:
    void serve() {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        std::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec || stopping_) {
            return;
        }
        socket->set_option(asio::ip::tcp::no_delay(true), ec);
        {
            std::lock_guard lock(mu_);
            socket_ = socket;
        }
        std::string buffer;
        bool in_session = false;
        for (;;) {
            for (;;) {
                const auto peeked = tessel_protocol::peek_instruction(buffer);
                if (!peeked) {
                    break;
                }
                const std::string instruction = buffer.substr(0, peeked->length);
                const std::string opcode(peeked->opcode);
                std::optional<std::string> first_arg;
                if (!peeked->args.empty()) {
                    first_arg.emplace(peeked->args[0]);
                }
                buffer.erase(0, instruction.size());
                if (!in_session) {
                    in_session = handshake_step(opcode);
                    continue;
                }
                {
                    std::lock_guard lock(mu_);
                    received_.push_back(instruction);
                }
                if (options_.ack_blobs && opcode == "blob" && first_arg) {
                    write(tessel_protocol::format_instruction("ack", {*first_arg, "OK", "0"}));
                }
            }
            char chunk[65536];
            const size_t n = socket->read_some(asio::buffer(chunk), ec);
            if (ec) {
                peer_ended_ = ec == asio::error::eof;
                return;
            }
            buffer.append(chunk, n);
        }
    }

    // True once the session has begun.
    bool handshake_step(const std::string& opcode) {
        if (!options_.answer_handshake) {
            return false;
        }
        if (opcode == "select") {
            write("4.args,13.VERSION_1_5_0;");
        } else if (opcode == "connect") {
            write("5.ready,6.$ab12c;" + options_.after_ready);
            std::lock_guard lock(mu_);
            session_ = true;
            cv_.notify_all();
            return true;
        }
        return false;
    }

    FakeGuacdOptions options_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> peer_ended_{false};
    mutable std::mutex mu_;
    std::mutex write_mu_;
    std::condition_variable cv_;
    bool session_ = false;
    std::shared_ptr<asio::ip::tcp::socket> socket_;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace test_support
