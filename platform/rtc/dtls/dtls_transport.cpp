/*
 * Builds a transport and drives its lifecycle. `create` constructs it and then runs `init`, which
 * makes the OpenSSL context and session, wires the datagram port in as both read and write BIO,
 * and registers the retransmit callback. `start` picks the role, sets the overall deadline, moves
 * to connecting and replays datagrams that arrived early. One asio timer fires at the earlier of
 * the handshake deadline and OpenSSL's retransmit timeout. `close` and `fail` both drop pending
 * work, and handlers are reached through `call`, whose result tells each caller whether the object
 * still exists.
 */
#include "platform/rtc/dtls/dtls_transport.hpp"

#include <algorithm>

#include <openssl/err.h>

#include "platform/log/log.hpp"
#include "platform/rtc/dtls/dtls_context.hpp"
#include "platform/rtc/dtls/log_target.hpp"
#include "platform/text/text.hpp"

namespace platform::rtc::dtls {

namespace {
// Upper bound for the retransmit interval: one minute in microseconds, where doubling stops.
constexpr unsigned int kMaxRetransmitUs = 60'000'000;
}  // namespace

tl::expected<std::unique_ptr<DtlsTransport>, std::string> DtlsTransport::create(
    async::Executor executor, std::shared_ptr<const Certificate> certificate, SendFn send,
    DtlsConfig config) {
    if (!certificate) {
        return tl::make_unexpected(std::string("DTLS transport needs a certificate"));
    }
    std::unique_ptr<DtlsTransport> t(
        new DtlsTransport(std::move(executor), std::move(certificate), std::move(send), config));
    if (auto ok = t->init(); !ok) {
        return tl::make_unexpected(std::move(ok.error()));
    }
    return t;
}

// `alive_` starts true and only the destructor clears it; `read_buffer_` holds one plaintext
// record, the most a single read in `read_records` asks for.
DtlsTransport::DtlsTransport(async::Executor executor,
                             std::shared_ptr<const Certificate> certificate, SendFn send,
                             DtlsConfig config)
    : certificate_(std::move(certificate)),
      config_(config),
      port_{{}, std::move(send)},
      timer_(std::move(executor)),
      alive_(std::make_shared<bool>(true)),
      read_buffer_(std::make_unique<uint8_t[]>(kMaxRecordSize)) {}

tl::expected<void, std::string> DtlsTransport::init() {
    auto ctx = make_dtls_context(*certificate_, &DtlsTransport::verify_callback);
    if (!ctx) {
        return tl::make_unexpected(std::move(ctx.error()));
    }
    ctx_ = std::move(*ctx);
    ssl_.reset(SSL_new(ctx_.get()));
    // The BIO is made only once the session exists; a null from either step is reported with
    // OpenSSL's queued error text.
    BIO* bio = ssl_ ? make_datagram_bio(&port_) : nullptr;
    if (bio == nullptr) {
        return tl::make_unexpected("DTLS transport setup failed: " + openssl_error_text());
    }
    SSL_set_bio(ssl_.get(), bio, bio);
    // Lets the static verify and timer callbacks find this transport from the SSL pointer they
    // receive.
    SSL_set_app_data(ssl_.get(), this);
    DTLS_set_timer_cb(ssl_.get(), &DtlsTransport::retransmit_timer_callback);
    // Answers with the MTU it set, or 0 when it is below the DTLS minimum.
    if (SSL_set_mtu(ssl_.get(), kHandshakeMtu) <= 0) {
        return tl::make_unexpected("DTLS transport setup failed: MTU " + openssl_error_text());
    }
    return {};
}

DtlsTransport::~DtlsTransport() {
    *alive_ = false;
}

void DtlsTransport::on_state(StateHandler handler) {
    on_state_ = std::make_shared<const StateHandler>(std::move(handler));
}

void DtlsTransport::on_data(DataHandler handler) {
    on_data_ = std::make_shared<const DataHandler>(std::move(handler));
}

void DtlsTransport::on_error(ErrorHandler handler) {
    on_error_ = std::make_shared<const ErrorHandler>(std::move(handler));
}

void DtlsTransport::start(DtlsRole role) {
    // Only the first call has any effect; a repeat, or a call after close or failure, does
    // nothing.
    if (state_ != DtlsState::New) {
        return;
    }
    role_ = role;
    deadline_ = std::chrono::steady_clock::now() + config_.handshake_timeout;
    if (role == DtlsRole::Client) {
        SSL_set_connect_state(ssl_.get());
    } else {
        SSL_set_accept_state(ssl_.get());
    }
    VQ_DEBUG(kTarget, "DTLS handshake starts as {}", to_string(role));
    // Copied before any handler runs so the replay loop can tell whether one destroyed the
    // transport.
    auto alive = alive_;
    // A state handler may close the transport, so the state is checked again before the first
    // handshake step.
    if (!set_state(DtlsState::Connecting) || state_ != DtlsState::Connecting ||
        !advance_handshake()) {
        return;
    }
    // Moved out first so that a close during replay, which clears `early_`, cannot disturb the
    // loop's iteration.
    auto early = std::move(early_);
    early_.clear();
    for (const auto& datagram : early) {
        if (!is_open()) {
            break;
        }
        handle_incoming(datagram);
        if (!*alive) {
            return;
        }
    }
}

void DtlsTransport::close() {
    if (state_ == DtlsState::Closed || state_ == DtlsState::Failed) {
        return;
    }
    discard_pending();
    if (handshake_done_) {
        send_close_notify();
    }
    set_state(DtlsState::Closed);
}

bool DtlsTransport::fail(std::string text) {
    if (state_ == DtlsState::Closed || state_ == DtlsState::Failed) {
        return true;
    }
    VQ_DEBUG(kTarget, "DTLS transport failed: {}", text);
    discard_pending();
    // Set directly rather than through `set_state` so that the error handler runs before the state
    // handler sees Failed.
    state_ = DtlsState::Failed;
    if (!call(on_error_, text)) {
        return false;
    }
    return call(on_state_, DtlsState::Failed);
}

void DtlsTransport::discard_pending() {
    timer_.cancel();
    early_.clear();
    held_.clear();
    held_bytes_ = 0;
}

void DtlsTransport::send_close_notify() {
    // Clearing on both sides keeps the shutdown from reading stale entries and leaves none queued
    // for later calls.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

bool DtlsTransport::set_state(DtlsState state) {
    state_ = state;
    return call(on_state_, state);
}

void DtlsTransport::arm_timer() {
    if (state_ != DtlsState::Connecting || handshake_done_) {
        timer_.cancel();
        return;
    }
    auto when = deadline_;
    timeval tv{};
    // Returns 1 when a retransmission is scheduled, with the time left in tv. Example: deadline in
    // 20 s and tv of 1 s gives a wait of 1 s.
    if (DTLSv1_get_timeout(ssl_.get(), &tv) == 1) {
        auto retransmit = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                          std::chrono::microseconds(tv.tv_usec);
        when = std::min(when, retransmit);
    }
    timer_.expires_at(when);
    // A cancel arrives as an error code and is ignored; `alive` is checked before `this` is used.
    timer_.async_wait([this, alive = alive_](const std::error_code& ec) {
        if (!ec && *alive) {
            on_timer();
        }
    });
}

void DtlsTransport::on_timer() {
    if (state_ != DtlsState::Connecting || handshake_done_) {
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
        fail(fmt::format("DTLS handshake timed out after {}",
                         text::duration_form(config_.handshake_timeout)));
        return;
    }
    ERR_clear_error();
    // Resends the last flight once its timeout has passed; a negative result means OpenSSL gave
    // up.
    if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
        fail("DTLS handshake failed: " + openssl_error_text("retransmissions exhausted"));
        return;
    }
    arm_timer();
}

// OpenSSL passes 0 for a flight's first timeout and the previous value otherwise. Example: 1000 ms
// configured gives 1 s, 2 s, 4 s and so on, up to 60 s; anything under 1 ms becomes 1 ms.
unsigned int DtlsTransport::retransmit_timer_callback(SSL* ssl, unsigned int previous_us) {
    auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
    if (previous_us == 0) {
        auto initial = std::chrono::duration_cast<std::chrono::microseconds>(
            self->config_.initial_retransmit_timeout);
        return static_cast<unsigned int>(
            std::clamp<int64_t>(initial.count(), 1000, kMaxRetransmitUs));
    }
    return std::min(previous_us * 2, kMaxRetransmitUs);
}

}  // namespace platform::rtc::dtls
