#include "platform/rtc/ice/turn_tls_shim.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/x509v3.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/rtc/ice/log_target.hpp"
#include "platform/tls/tls_defaults.hpp"

namespace platform::rtc::ice {
namespace {

// Completion token that returns the error code as a value instead of throwing, so every await
// below checks its own error.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A host that parses as an address is verified as an IP against the certificate, not as a DNS
// name.
bool is_ip_literal(const std::string& host) {
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// `local` is the socket libnice connected to, and `remote` is TLS over TCP to the server. Both run
// on `strand`, so their operations never overlap.
struct TurnTlsShim::Connection {
    Connection(const async::Executor& strand, asio::ssl::context& tls)
        : strand(strand), local(strand), remote(asio::ip::tcp::socket(strand), tls) {}

    // On the strand only.
    void shutdown() {
        // Closing both sockets makes the pending reads of both pumps fail, which ends whichever
        // pump is still running.
        asio::error_code ignored;
        local.close(ignored);
        remote.lowest_layer().close(ignored);
    }

    async::Executor strand;
    asio::ip::tcp::socket local;
    asio::ssl::stream<asio::ip::tcp::socket> remote;
};

// runtime_ is held weakly: accept_loop stops once the runtime is gone. The acceptor gets its own
// strand.
TurnTlsShim::TurnTlsShim(const std::shared_ptr<async::Runtime>& runtime, Target target)
    : runtime_(runtime),
      target_(std::move(target)),
      tls_(asio::ssl::context::tls_client),
      acceptor_(runtime->make_strand()) {}

TurnTlsShim::~TurnTlsShim() = default;

Result<std::shared_ptr<TurnTlsShim>> TurnTlsShim::start(
    const std::shared_ptr<async::Runtime>& runtime, Target target) {
    // Plain new because the constructor is private and std::make_shared cannot call it.
    std::shared_ptr<TurnTlsShim> shim(new TurnTlsShim(runtime, std::move(target)));
    const Target& t = shim->target_;
    SSL_CTX* ctx = shim->tls_.native_handle();
    // TLS below 1.2 is refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!platform::tls::apply_default_tls_provider(ctx)) {
        return tl::make_unexpected(fmt::format(
            "TURN/TLS {}:{}: the default TLS configuration was refused", t.host, t.port));
    }
    asio::error_code ec;
    // The peer's certificate must verify, either against the settings' CA file or against the
    // system's default paths.
    shim->tls_.set_verify_mode(asio::ssl::verify_peer);
    if (t.ca_file.empty()) {
        shim->tls_.set_default_verify_paths(ec);
    } else {
        shim->tls_.load_verify_file(t.ca_file, ec);
    }
    if (ec) {
        return tl::make_unexpected(
            fmt::format("TURN/TLS {}:{}: cannot load the trust anchors{}: {}", t.host, t.port,
                        t.ca_file.empty() ? "" : " from " + t.ca_file, ec.message()));
    }
    // Port 0 lets the OS choose; the chosen port is read back once listening succeeds.
    asio::ip::tcp::endpoint listen(asio::ip::make_address_v4("127.0.0.1"), 0);
    shim->acceptor_.open(listen.protocol(), ec);
    if (!ec) {
        shim->acceptor_.bind(listen, ec);
    }
    if (!ec) {
        shim->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return tl::make_unexpected(fmt::format("TURN/TLS {}:{}: cannot open the loopback relay: {}",
                                               t.host, t.port, ec.message()));
    }
    shim->port_ = shim->acceptor_.local_endpoint().port();
    // shared_from_this inside accept_loop works only because `shim` is already owned by a
    // shared_ptr here.
    asio::co_spawn(shim->acceptor_.get_executor(), shim->accept_loop(), asio::detached);
    return shim;
}

// Can be called more than once; only the first call acts. Live connections are collected under the
// lock, but their sockets are closed by posts to their own strands, since each socket is touched
// only on its strand.
void TurnTlsShim::close() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return;
        }
        closed_ = true;
        for (auto& weak : connections_) {
            if (auto conn = weak.lock()) {
                live.push_back(std::move(conn));
            }
        }
        connections_.clear();
    }
    // Capturing `self` keeps the shim alive until the acceptor is closed.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        asio::error_code ignored;
        self->acceptor_.close(ignored);
    });
    for (auto& conn : live) {
        asio::post(conn->strand, [conn] { conn->shutdown(); });
    }
}

std::string TurnTlsShim::last_error() const {
    std::lock_guard lock(mu_);
    return last_error_;
}

// Logs every failure, but keeps only the latest for last_error().
void TurnTlsShim::note_error(std::string text) {
    VQ_WARN(kLog, "{}", text);
    std::lock_guard lock(mu_);
    last_error_ = std::move(text);
}

async::Task<void> TurnTlsShim::accept_loop() {
    // Keeps the shim alive for as long as the loop runs.
    auto self = shared_from_this();
    for (;;) {
        // The runtime is locked only to make the next strand, then released, so the loop does not
        // keep it alive while waiting.
        auto runtime = runtime_.lock();
        if (!runtime) {
            co_return;
        }
        auto conn = std::make_shared<Connection>(runtime->make_strand(), tls_);
        runtime.reset();
        // An accept error, including the one close() causes by closing the acceptor, ends the
        // loop.
        auto [ec] = co_await acceptor_.async_accept(conn->local, kTuple);
        if (ec) {
            co_return;
        }
        {
            std::lock_guard lock(mu_);
            // A connection accepted as close() runs is not registered or relayed. `conn` goes out
            // of scope instead.
            if (closed_) {
                co_return;
            }
            // Ended connections leave expired entries. They are pruned here so the list holds only
            // live ones.
            std::erase_if(connections_, [](auto& w) { return w.expired(); });
            connections_.push_back(conn);
        }
        asio::co_spawn(conn->strand, relay(conn), asio::detached);
    }
}

namespace {

template <class From, class To>
async::Task<void> pump(From& from, To& to) {
    // Reads up to 16 KiB and writes all of it before reading again, so a slow writer slows the
    // reader. Any error on either side ends the pump.
    std::array<uint8_t, 16384> buf;
    for (;;) {
        auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
        if (read_ec) {
            co_return;
        }
        auto [write_ec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (write_ec) {
            co_return;
        }
    }
}

// After a failed connection to the server, libnice's side stays open but unanswered: libnice
// 0.1.21 times out a silent TURN/TCP allocation, but waits forever on one whose connection closed.
async::Task<void> stay_silent(asio::ip::tcp::socket& local) {
    // Reads and discards whatever libnice sends, until libnice closes its socket or shutdown()
    // closes it.
    std::array<uint8_t, 2048> sink;
    for (;;) {
        auto [ec, n] = co_await local.async_read_some(asio::buffer(sink), kTuple);
        if (ec) {
            co_return;
        }
    }
}

}  // namespace

async::Task<void> TurnTlsShim::relay(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    const std::string where = fmt::format("{}:{}", target_.host, target_.port);
    // Starts as a failure, so an empty address list or one with no parsable address is reported as
    // not found.
    asio::error_code ec = asio::error::host_not_found;
    for (const auto& address : target_.addresses) {
        asio::error_code parse_ec;
        // Addresses that do not parse are skipped, not reported.
        asio::ip::tcp::endpoint ep(asio::ip::make_address(address, parse_ec), target_.port);
        if (parse_ec) {
            continue;
        }
        auto [connect_ec] = co_await conn->remote.next_layer().async_connect(ep, kTuple);
        ec = connect_ec;
        if (!ec) {
            break;
        }
        asio::error_code ignored;
        // The failed socket is closed so the next attempt connects on a fresh one.
        conn->remote.next_layer().close(ignored);
    }
    if (ec) {
        // ec now holds the last address's error.
        note_error(fmt::format("TURN/TLS: cannot connect to {}: {}", where, ec.message()));
        co_await stay_silent(conn->local);
        conn->shutdown();
        co_return;
    }
    SSL* ssl = conn->remote.native_handle();
    // An IP literal is checked against the certificate's IP entries. A name is sent as SNI and
    // checked against the certificate's names.
    if (is_ip_literal(target_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, target_.host.c_str());
        SSL_set1_host(ssl, target_.host.c_str());
    }
    auto [handshake_ec] =
        co_await conn->remote.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (handshake_ec) {
        // When certificate checking caused the failure, its reason is added to the message;
        // otherwise nothing is added.
        long verify = SSL_get_verify_result(ssl);
        note_error(fmt::format(
            "TURN/TLS handshake with {} failed: {}{}", where, handshake_ec.message(),
            verify == X509_V_OK ? std::string()
                                : fmt::format(" ({})", X509_verify_cert_error_string(verify))));
        co_await stay_silent(conn->local);
        conn->shutdown();
        co_return;
    }
    VQ_DEBUG(kLog, "TURN/TLS relay to {} established", where);
    // Local-to-server runs as its own coroutine on the same strand, while this one carries
    // server-to-local. Whichever ends first shuts down both sockets, which ends the other.
    asio::co_spawn(
        conn->strand,
        [](std::shared_ptr<Connection> c) -> async::Task<void> {
            co_await pump(c->local, c->remote);
            c->shutdown();
        }(conn),
        asio::detached);
    co_await pump(conn->remote, conn->local);
    conn->shutdown();
}

}  // namespace platform::rtc::ice
