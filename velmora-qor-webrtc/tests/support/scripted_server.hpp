/*
 * Runs a loopback TCP server with an accept thread that gives each client its own worker thread,
 * and every worker plays the same list of ScriptSteps in order. Accepted sockets and each client's
 * record of read instructions are stored under one mutex at the same index, so a worker notes only
 * into its own slot. Destruction wakes the blocked accept and every blocked read by shutting their
 * descriptors down, then joins the accept thread before the workers.
 */
#pragma once
// A loopback TCP server that plays a fixed script to every client it accepts: backends for the
// connection tests (an echo target, a database proxy, a daemon that never answers).
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace test_support {

using namespace velmora_qor_webrtc;

// One action of a script; `bytes` is used only by Write.
struct ScriptStep {
    enum class Kind {
        ReadInstruction,  // reads up to and including the next ';'
        Write,
        Close,  // ends the connection
        Echo,   // echoes until the client's end of stream, then ends its own side
        Hold,   // reads and drops everything until the client goes away
    };
    Kind kind;
    std::string bytes;

    static ScriptStep read() { return {Kind::ReadInstruction, {}}; }
    static ScriptStep write(std::string b) { return {Kind::Write, std::move(b)}; }
    static ScriptStep close() { return {Kind::Close, {}}; }
    static ScriptStep echo() { return {Kind::Echo, {}}; }
    static ScriptStep hold() { return {Kind::Hold, {}}; }
};

class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<ScriptStep> script)
        : script_(std::move(script)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedServer() {
        // Set first, so an accept that returns during teardown drops its socket instead of
        // starting a worker.
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        {
            std::lock_guard lock(mu_);
            for (auto& s : sockets_) {
                ::shutdown(s->native_handle(), SHUT_RDWR);
            }
        }
        // The accept thread is joined before the workers because it alone appends to workers_, and
        // does so without the lock.
        accept_thread_.join();
        for (auto& t : workers_) {
            t.join();
        }
    }

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // The instructions (or echoed bytes) each client sent, in the order of acceptance.
    std::vector<std::vector<std::string>> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    // Sockets are never removed, so this counts every client accepted so far, closed ones
    // included.
    size_t accepted() const {
        std::lock_guard lock(mu_);
        return sockets_.size();
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
            std::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stopping_) {
                return;
            }
            // The index is taken and both vectors grown under one lock, so received_[index] exists
            // before the worker can note into it.
            size_t index;
            {
                std::lock_guard lock(mu_);
                index = sockets_.size();
                sockets_.push_back(socket);
                received_.emplace_back();
            }
            workers_.emplace_back([this, socket, index] { play(*socket, index); });
        }
    }

    void note(size_t index, std::string text) {
        std::lock_guard lock(mu_);
        received_[index].push_back(std::move(text));
    }

    void play(asio::ip::tcp::socket& socket, size_t index) {
        std::error_code ec;
        // A script that ends without Close, Echo or Hold leaves the connection open until the
        // server is destroyed.
        for (const auto& step : script_) {
            switch (step.kind) {
                case ScriptStep::Kind::ReadInstruction: {
                    std::string got;
                    char c;
                    // Reads one byte at a time so nothing past the ';' is consumed and the next
                    // step still sees it: with "a;b;" sent, two read steps record "a;" and then
                    // "b;". If the stream ends first, the partial text, possibly empty, is still
                    // recorded and the script stops.
                    while (asio::read(socket, asio::buffer(&c, 1), ec) == 1 && !ec) {
                        got.push_back(c);
                        if (c == ';') {
                            break;
                        }
                    }
                    note(index, got);
                    if (ec) {
                        return;
                    }
                    break;
                }
                case ScriptStep::Kind::Write:
                    asio::write(socket, asio::buffer(step.bytes), ec);
                    break;
                case ScriptStep::Kind::Close:
                    // The descriptor stays open until the server ends, so no number is reused.
                    socket.shutdown(asio::socket_base::shutdown_both, ec);
                    return;
                case ScriptStep::Kind::Echo:
                    for (;;) {
                        char chunk[65536];
                        // Runs until read_some fails, end of stream included, then shuts only the
                        // send side so the client sees end of stream after the last echoed bytes.
                        const size_t n = socket.read_some(asio::buffer(chunk), ec);
                        if (ec) {
                            break;
                        }
                        asio::write(socket, asio::buffer(chunk, n), ec);
                    }
                    socket.shutdown(asio::socket_base::shutdown_send, ec);
                    return;
                case ScriptStep::Kind::Hold:
                    for (;;) {
                        char chunk[4096];
                        socket.read_some(asio::buffer(chunk), ec);
                        if (ec) {
                            return;
                        }
                    }
            }
        }
    }

    std::vector<ScriptStep> script_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
    std::vector<std::vector<std::string>> received_;
    std::thread accept_thread_;
    std::vector<std::thread> workers_;
};

}  // namespace test_support
