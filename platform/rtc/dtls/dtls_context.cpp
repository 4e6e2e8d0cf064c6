#include "platform/rtc/dtls/dtls_context.hpp"

#include <fmt/format.h>

namespace platform::rtc::dtls {

namespace {

tl::unexpected<std::string> context_failure(const char* what) {
    return tl::make_unexpected(
        fmt::format("DTLS context setup failed: {}: {}", what, openssl_error_text()));
}

}  // namespace

tl::expected<SslCtxPtr, std::string> make_dtls_context(const Certificate& certificate,
                                                       SSL_verify_cb verify) {
    SslCtxPtr ctx(SSL_CTX_new(DTLS_method()));
    if (!ctx) {
        return context_failure("context");
    }
    SSL_CTX* c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) != 1) {
        return context_failure("protocol version");
    }
    if (SSL_CTX_set_cipher_list(c, kDtlsCipherList) != 1 ||
        SSL_CTX_set1_groups_list(c, kDtlsGroups) != 1) {
        return context_failure("cipher suites");
    }
    if (SSL_CTX_use_certificate(c, certificate.x509()) != 1 ||
        SSL_CTX_use_PrivateKey(c, certificate.private_key()) != 1 ||
        SSL_CTX_check_private_key(c) != 1) {
        return context_failure("certificate");
    }
    // The transport sets the MTU itself (the BIO knows no path), a session is never resumed
    // (each connection has a new certificate), and renegotiation has no use here.
    SSL_CTX_set_options(c, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify);
    return ctx;
}

}  // namespace platform::rtc::dtls
