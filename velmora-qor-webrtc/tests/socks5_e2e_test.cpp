// The SOCKS5 proxy end to end: Debian's curl asks the server-mode Channel's listener for a
// destination, the connecting Channel checks it against its network rules, and a small HTTP
// server on loopback answers the requests that are let through.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/tests/support/channel_pair.hpp"
#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using asio::ip::tcp;

// Answers every request with one fixed body and closes; counts the requests it answered.
class HttpServer {
  public:
    explicit HttpServer(const char* address) : server_(asio::ip::make_address_v4(address)) {
        body_ = fmt::format("hello from {}:{}\n", address, port());
        server_.start([this](tcp::socket& s) { answer(s); });
    }
    uint16_t port() const { return server_.port(); }
    const std::string& body() const { return body_; }
    size_t requests() const { return requests_.load(); }

  private:
    void answer(tcp::socket& s) {
        std::error_code ec;
        Received request = read_head(s);
        if (request.bytes.find("\r\n\r\n") != std::string::npos) {
            ++requests_;
            const std::string reply =
                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                            body_.size(), body_);
            asio::write(s, asio::buffer(reply), ec);
        }
        s.close(ec);
    }
    static Received read_head(tcp::socket& s) {
        Received got;
        while (got.bytes.find("\r\n\r\n") == std::string::npos) {
            Received more = read_from(s, 1, 5s);
            if (more.bytes.empty()) {
                break;
            }
            got.bytes += more.bytes;
        }
        return got;
    }

    std::string body_;
    std::atomic<size_t> requests_{0};
    // Last: its threads stop before the rest goes.
    ThreadServer server_;
};

struct CurlResult {
    int exit_code = -1;
    std::string out;
};

// Runs Debian's curl through the proxy with no configuration file and no proxy from the
// environment; --max-time bounds a request that nobody ever answers.
CurlResult curl_through(const tcp::endpoint& proxy, const std::string& url) {
    const std::string socks = fmt::format("127.0.0.1:{}", proxy.port());
    int out[2];
    if (::pipe(out) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        char* const envp[] = {nullptr};
        const char* argv[] = {"curl",        "-q",        "-sS",
                              "--max-time",  "10",        "--socks5-hostname",
                              socks.c_str(), url.c_str(), nullptr};
        ::execve("/usr/bin/curl", const_cast<char* const*>(argv), envp);
        ::_exit(127);
    }
    ::close(out[1]);
    CurlResult result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

constexpr int kCurlOk = 0;
constexpr int kCurlTimedOut = 28;

TEST(Socks5EndToEnd, CurlReachesAllowedDestinationsOnlyAndEveryRequestIsAnswered) {
    REQUIRE_LOOPBACK_ONLY();
    HttpServer allowed("127.0.0.1");
    HttpServer other_host("127.0.0.2");  // a port the rules allow, on a host they do not
    HttpServer other_port("127.0.0.1");  // the allowed host, on a port the rules do not
    ChannelPairOptions options;
    options.offerer = {"proxy",
                       {{"conversationType", "tunnel"},
                        {"socks_mode", true},
                        {"local_listen_addr", "127.0.0.1:0"}},
                       true};
    options.answerer = {
        "exit",
        {{"conversationType", "tunnel"},
         {"allowed_hosts", "127.0.0.1"},
         {"allowed_ports", fmt::format("{},{}", allowed.port(), other_host.port())}},
        false};
    auto started = ChannelPair::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<ChannelPair> pair = std::move(*started);
    ASSERT_TRUE(pair->offerer().listening);
    const tcp::endpoint proxy = *pair->offerer().listening;

    struct Case {
        const char* what;
        const HttpServer& server;
        const char* host;
        bool let_through;
    };
    const Case cases[] = {
        {"allowed host and port", allowed, "127.0.0.1", true},
        {"host outside the rules", other_host, "127.0.0.2", false},
        {"port outside the rules", other_port, "127.0.0.1", false},
        // The rules still hold after refusals on the same channel.
        {"allowed again", allowed, "127.0.0.1", true},
    };
    size_t allowed_requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CurlResult got =
            curl_through(proxy, fmt::format("http://{}:{}/", c.host, c.server.port()));
        if (c.let_through) {
            ++allowed_requests;
            EXPECT_EQ(got.exit_code, kCurlOk);
            EXPECT_EQ(got.out, c.server.body());
        } else {
            // Refused without a success reply, and answered: curl must not wait for its time limit.
            EXPECT_NE(got.exit_code, kCurlOk);
            EXPECT_NE(got.exit_code, kCurlTimedOut) << "the refusal never reached the client";
            EXPECT_EQ(got.out, "");
        }
    }
    EXPECT_EQ(allowed.requests(), allowed_requests);
    EXPECT_EQ(other_host.requests(), 0u);
    EXPECT_EQ(other_port.requests(), 0u);
    for (ChannelEnd* end : {&pair->offerer(), &pair->answerer()}) {
        EXPECT_TRUE(wait_until([&] { return end->connections.keys().empty(); }, 10s))
            << end->channel_id << " still holds connections";
    }
    auto stopped = pair->stop();
    EXPECT_TRUE(stopped) << stopped.error();
}

}  // namespace
}  // namespace velmora_qor_webrtc
