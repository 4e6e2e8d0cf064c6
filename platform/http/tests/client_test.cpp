/*
 * Tests the HTTP client end to end against a scripted local HTTPS server that runs in a child
 * process and presents a certificate from a test CA. The suite clears the proxy variables and
 * points the CA bundle variable at the main test CA. Each test resets the server, scripts its
 * answers, sends through the shared client on the test runtime, and then checks both the outcome
 * and the requests the server recorded. Certificate, proxy, cancellation and connection-reuse
 * cases are covered, and the TLS-defaults case runs in a separate child process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/http/client.hpp"
#include "platform/tls/tls_defaults.hpp"
#include "test-support/child_process.hpp"
#include "test-support/https_stand_in.hpp"

using namespace platform::http;
using namespace test_support;
using nlohmann::json;
using platform::async::Duration;
using platform::async::Runtime;

namespace {

// Binds to port 0 so the system picks a free loopback port, then closes the socket, so connecting
// to that port is expected to find no listener.
uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The server reports headers as [name, value] arrays in the order they arrived.
std::vector<std::pair<std::string, std::string>> headers_of(const json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : request.at("headers")) {
        out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    return out;
}

class HttpClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"}) {
            unsetenv(v);
        }
        dir_ = new TempDir();
        ca_ = new TestCa(TestCa::make(dir_->path(), "main", "IP:127.0.0.1"));
        other_ca_ = new TestCa(TestCa::make(dir_->path(), "other", "IP:127.0.0.1"));
        server_ = new StandInProcess(https_stand_in_script(), *ca_);
        // Trusting only the main test CA is the default for the whole suite.
        setenv(kCaBundleVariable, ca_->ca_cert.c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete ca_;
        delete other_ca_;
        delete dir_;
    }
    // Resetting before each test means recorded requests come only from that test.
    void SetUp() override { server_->reset(); }

    static std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
        return "https://" + host + ":" + std::to_string(server_->port()) + path;
    }
    // Runs the request to completion on the test runtime and blocks the calling thread until it
    // finishes.
    static tl::expected<Response, Error> send(Request r) {
        auto client = shared_client();
        EXPECT_TRUE(client.has_value());
        return rt().block_on((*client)->send(std::move(r)));
    }

    static inline TempDir* dir_ = nullptr;
    static inline TestCa* ca_ = nullptr;
    static inline TestCa* other_ca_ = nullptr;
    static inline StandInProcess* server_ = nullptr;
    static Runtime& rt() { return test_runtime(); }
};

}  // namespace

// sent_length is null where no Content-Length should go out, for GET and DELETE without a body. A
// bodiless POST is expected to send "0". The 204 case skips the declared-length check.
TEST_F(HttpClient, MethodsBodiesStatusesAndBodyFramingsPassThrough) {
    const struct {
        Method method;
        std::optional<std::string> body;
        json answer;
        long status;
        std::string body_read;
        std::optional<uint64_t> declared;
        const char* sent_length;  // Content-Length the server saw; nullptr: none
    } cases[] = {
        {Method::Get, {}, {{"status", 200}, {"body", "hello"}}, 200, "hello", 5, nullptr},
        {Method::Post, R"({"a":1})", {{"status", 201}, {"body", "{}"}}, 201, "{}", 2, "7"},
        {Method::Post, {}, {{"status", 200}, {"body", ""}}, 200, "", 0, "0"},
        {Method::Put, "x", {{"status", 204}}, 204, "", std::nullopt, "1"},
        {Method::Delete, {}, {{"status", 404}, {"body", "nope"}}, 404, "nope", 4, nullptr},
        {Method::Get,
         {},
         {{"status", 200}, {"body", "a chunked body"}, {"mode", "chunked"}},
         200,
         "a chunked body",
         std::nullopt,
         nullptr},
        {Method::Get,
         {},
         {{"status", 200}, {"body", "until close"}, {"mode", "close"}},
         200,
         "until close",
         std::nullopt,
         nullptr},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(method_name(c.method)) + " " + c.answer.dump();
        server_->reset();
        server_->script("/x", json::array({c.answer}));
        Request r{.method = c.method, .url = url("/x"), .body = c.body};
        auto resp = send(r);
        ASSERT_TRUE(resp.has_value()) << label << ": " << resp.error().message;
        EXPECT_EQ(resp->status, c.status) << label;
        EXPECT_EQ(resp->body, c.body_read) << label;
        if (c.status != 204) {
            EXPECT_EQ(resp->content_length, c.declared) << label;
        }
        EXPECT_FALSE(resp->body_error.has_value()) << label;
        auto got = server_->requests();
        ASSERT_EQ(got.size(), 1u) << label;
        EXPECT_EQ(got[0]["method"], method_name(c.method)) << label;
        EXPECT_EQ(got[0]["body"], c.body.value_or("")) << label;
        std::optional<std::string> length;
        for (auto& [k, v] : headers_of(got[0])) {
            if (k == "Content-Length") {
                length = v;
            }
        }
        EXPECT_EQ(length, c.sent_length ? std::optional<std::string>(c.sent_length) : std::nullopt)
            << label;
    }
}

// The script has the server declare 15 bytes and then end after 5. The head is therefore kept, and
// the shortfall is reported as a Body error.
TEST_F(HttpClient, BodyCutShortKeepsTheHeadAndReportsTheBody) {
    server_->script("/cut",
                    json::array({{{"status", 200}, {"body", "12345"}, {"mode", "truncated"}}}));
    auto resp = send({.url = url("/cut")});
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->content_length, 15u);
    ASSERT_TRUE(resp->body_error.has_value());
    EXPECT_EQ(resp->body_error->kind, Error::Kind::Body);
}

// The query shows the encoding rules: the space in "a b" becomes "+" and "&" becomes "%26". Only
// the test's own headers are compared, since the client adds others of its own.
TEST_F(HttpClient, HeadersArriveInOrderAndAnEmptyValueIsKept) {
    Request r{.method = Method::Post,
              .url = url("/h"),
              .query = {{"expire-sec", "3600"}, {"a b", "c&d"}},
              .headers = {{"Zeta", "1"},
                          {"Alpha", "two words"},
                          {"Empty", ""},
                          {"Content-Type", "text/x"}},
              .body = "body"};
    ASSERT_TRUE(send(r).has_value());
    auto got = server_->requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["raw_query"], "expire-sec=3600&a+b=c%26d");
    std::vector<std::pair<std::string, std::string>> ours;
    for (auto& [k, v] : headers_of(got[0])) {
        if (k == "Zeta" || k == "Alpha" || k == "Empty" || k == "Content-Type") {
            ours.emplace_back(k, v);
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Zeta", "1"}, {"Alpha", "two words"}, {"Empty", ""}, {"Content-Type", "text/x"}};
    EXPECT_EQ(ours, expected);
}

TEST_F(HttpClient, RequestsRefusedBeforeSendingLeaveNoTrace) {
    const struct {
        Request request;
        Error::Kind kind;
    } cases[] = {
        {{.url = url("/r"), .headers = {{"ClientVersion", "1\r\nInjected: yes"}}},
         Error::Kind::Request},
        {{.url = url("/r"), .headers = {{"Challenge", std::string("a\0b", 3)}}},
         Error::Kind::Request},
        {{.url = url("/r\r\nInjected: yes")}, Error::Kind::Request},
        {{.url = "ftp://127.0.0.1/r"}, Error::Kind::Request},
        {{.url = "no scheme at all"}, Error::Kind::Request},
        {{.url = url("/r"), .timeout = Duration::zero()}, Error::Kind::Timeout},
    };
    for (const auto& c : cases) {
        auto resp = send(c.request);
        ASSERT_FALSE(resp.has_value()) << c.request.url;
        EXPECT_EQ(resp.error().kind, c.kind) << resp.error().message;
        EXPECT_EQ(resp.error().message.find("Injected"), std::string::npos);
    }
    EXPECT_TRUE(server_->requests().empty());
}

// The 300 ms limit against a 3 s server delay has to end the exchange early. The bounds leave room
// for scheduling slack.
TEST_F(HttpClient, TimeLimitEndsASlowExchange) {
    server_->script("/slow", json::array({{{"status", 200}, {"delay", 3}}}));
    const auto start = std::chrono::steady_clock::now();
    auto resp = send({.url = url("/slow"), .timeout = Duration::from_millis(300)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, Error::Kind::Timeout);
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

// Each case breaks verification a different way: a foreign CA, system roots that lack the test CA,
// a host name not in the certificate, or a missing bundle file. The variable is read on every
// send, so changing it between cases takes effect. It is restored afterwards, and no request may
// have reached the server.
TEST_F(HttpClient, CertificatesAreAlwaysVerified) {
    const struct {
        const char* label;
        std::optional<std::string> bundle;
        std::string host;
    } cases[] = {
        {"CA that did not sign the server", other_ca_->ca_cert.string(), "127.0.0.1"},
        {"system roots only", std::nullopt, "127.0.0.1"},
        {"name not in the certificate", ca_->ca_cert.string(), "localhost"},
        {"bundle file missing", (dir_->path() / "absent.pem").string(), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        if (c.bundle) {
            setenv(kCaBundleVariable, c.bundle->c_str(), 1);
        } else {
            unsetenv(kCaBundleVariable);
        }
        auto resp = send({.url = url("/v", c.host)});
        ASSERT_FALSE(resp.has_value()) << c.label;
        EXPECT_EQ(resp.error().kind, Error::Kind::Tls) << c.label << ": " << resp.error().message;
    }
    setenv(kCaBundleVariable, ca_->ca_cert.c_str(), 1);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(send({.url = url("/v")}).has_value());
}

// causes is never empty, because finish always records libcurl's text for the code.
TEST_F(HttpClient, NobodyListeningIsAConnectError) {
    auto resp = send({.url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/"});
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, Error::Kind::Connect);
    EXPECT_FALSE(resp.error().causes.empty());
}

TEST_F(HttpClient, ProxyFromTheEnvironmentIsFollowed) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    setenv("HTTPS_PROXY", proxy.c_str(), 1);
    auto via_proxy = send({.url = url("/p")});
    setenv("NO_PROXY", "127.0.0.1", 1);
    auto direct = send({.url = url("/p")});
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
    ASSERT_FALSE(via_proxy.has_value());
    EXPECT_EQ(via_proxy.error().kind, Error::Kind::Connect);
    EXPECT_TRUE(direct.has_value());
    EXPECT_EQ(server_->requests().size(), 1u);
}

// Despite the 5 s server delay and the 30 s limit, the aborted task must end with a cancellation
// within 2 s. The follow-up request checks that the client still works.
TEST_F(HttpClient, CancellingTheAwaitingTaskDropsTheTransfer) {
    server_->script("/hang", json::array({{{"status", 200}, {"delay", 5}}}));
    auto client = *shared_client();
    auto handle =
        rt().spawn(client->send({.url = url("/hang"), .timeout = Duration::from_secs(30)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    handle.abort();
    auto outcome = handle.wait_for(std::chrono::seconds(2));
    ASSERT_TRUE(outcome.has_value()) << "the aborted task did not end";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_TRUE(platform::async::is_cancellation(outcome->error()));
    EXPECT_TRUE(send({.url = url("/after")}).has_value());
}

// Both calls return the same client. After 16 concurrent requests, two sequential ones arriving
// from the same peer port show that the connection was reused.
TEST_F(HttpClient, OneSharedClientServesConcurrentRequestsAndReusesConnections) {
    auto a = shared_client();
    auto b = shared_client();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());

    std::vector<platform::async::TaskHandle<tl::expected<Response, Error>>> handles;
    for (int i = 0; i < 16; ++i) {
        handles.push_back(rt().spawn((*a)->send({.url = url("/c/" + std::to_string(i))})));
    }
    for (auto& h : handles) {
        auto o = h.wait();
        ASSERT_TRUE(o.has_value());
        ASSERT_TRUE(o->has_value()) << o->error().message;
        EXPECT_EQ((*o)->status, 200);
    }
    server_->reset();
    ASSERT_TRUE(send({.url = url("/one")}).has_value());
    ASSERT_TRUE(send({.url = url("/two")}).has_value());
    auto got = server_->requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["peer_port"], got[1]["peer_port"]);
}

// The death test runs its body in a child process, so installing the process-wide TLS provider
// there leaves other tests untouched. Exit code 0 means the handshake with the provider applied
// returned status 200.
TEST_F(HttpClient, ProcessTlsDefaultsAreAppliedToHandshakes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::tls::install_default_tls_provider();
            auto resp = send({.url = url("/tls")});
            const bool ok = resp.has_value() && resp->status == 200;
            // This child leaves through exit(), past the end-of-suite and end-of-program steps.
            TearDownTestSuite();
            end_test_program_now();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
