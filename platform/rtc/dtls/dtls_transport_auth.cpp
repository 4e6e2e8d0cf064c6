// The handshake's end and the authentication of the peer by its certificate fingerprint.
#include "platform/log/log.hpp"
#include "platform/rtc/dtls/dtls_transport.hpp"
#include "platform/rtc/dtls/log_target.hpp"

#include <openssl/err.h>

namespace platform::rtc::dtls {

namespace {}

bool DtlsTransport::advance_handshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
        return complete_handshake();
    }
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        arm_timer();
        return true;
    }
    if (!verify_failure_.empty()) {
        ERR_clear_error();
        return fail(verify_failure_);
    }
    return fail("DTLS handshake failed: " + openssl_error_text());
}

bool DtlsTransport::complete_handshake() {
    handshake_done_ = true;
    timer_.cancel();
    SSL_set_mtu(ssl_.get(), kApplicationMtu);
    VQ_DEBUG(kTarget, "DTLS handshake complete as {} with {}", to_string(*role_),
             SSL_get_cipher_name(ssl_.get()));
    if (!expected_) {
        VQ_DEBUG(kTarget, "DTLS peer not authenticated yet: waiting for its fingerprint");
        return true;
    }
    return verify_and_connect();
}

// The verify callback rejects a wrong certificate during the handshake already (the peer then
// gets an alert); this check is the one that guarantees no data flows unauthenticated.
bool DtlsTransport::verify_and_connect() {
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    if (peer == nullptr) {
        return fail("DTLS peer presented no certificate");
    }
    if (!expected_->matches(peer)) {
        return fail(mismatch_text(peer));
    }
    if (state_ == DtlsState::Connected) {
        return true;
    }
    return set_state(DtlsState::Connected) && flush_held();
}

tl::expected<void, std::string> DtlsTransport::set_remote_fingerprint(std::string_view algorithm,
                                                                      std::string_view value) {
    auto parsed = Fingerprint::parse(algorithm, value);
    if (!parsed) {
        return tl::make_unexpected(std::move(parsed.error()));
    }
    expected_ = *parsed;
    if (handshake_done_ && is_open()) {
        verify_and_connect();
    }
    return {};
}

bool DtlsTransport::awaiting_remote_fingerprint() const {
    return handshake_done_ && state_ == DtlsState::Connecting;
}

std::string DtlsTransport::mismatch_text(X509* peer) const {
    return fmt::format(
        "DTLS fingerprint mismatch: the remote certificate has {} fingerprint {}, the remote "
        "description expects {}",
        to_string(expected_->algorithm()), certificate_fingerprint(peer, expected_->algorithm()),
        expected_->value());
}

// Self-signed chains are the norm here, so OpenSSL's own chain verdict is ignored: the leaf's
// fingerprint alone decides. Without a fingerprint yet, the handshake goes on and the peer is
// judged once it arrives.
int DtlsTransport::verify_callback(int, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) {
        return 1;
    }
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!self->expected_ || self->expected_->matches(cert)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    self->verify_failure_ = self->mismatch_text(cert);
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

}  // namespace platform::rtc::dtls
