#pragma once
// The OpenSSL context of one transport: DTLS 1.2 only, the local certificate, the cipher suites
// and groups the stack offers, and a peer certificate always demanded.
#include <string>

#include <tl/expected.hpp>

#include "platform/rtc/dtls/certificate.hpp"
#include "platform/rtc/dtls/ossl.hpp"

namespace platform::rtc::dtls {

// ECDHE with AES-GCM or ChaCha20-Poly1305 first; CBC suites stay for older peers. Both ECDSA and
// RSA authentication, since a peer picks its own certificate type.
inline constexpr const char* kDtlsCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA";
inline constexpr const char* kDtlsGroups = "X25519:P-256:P-384";

// `verify` sees every certificate of the peer's chain; it is the only judge of the peer.
tl::expected<SslCtxPtr, std::string> make_dtls_context(const Certificate& certificate,
                                                       SSL_verify_cb verify);

}  // namespace platform::rtc::dtls
