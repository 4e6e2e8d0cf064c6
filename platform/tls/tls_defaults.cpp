/*
 * Keeps one process-wide pointer to a static TlsDefaults, set at most once, and applies its TLS
 * 1.3 suites, TLS 1.2 ciphers and groups to an OpenSSL context. Until install succeeds, apply
 * leaves contexts unchanged and reports success.
 */
#include "platform/tls/tls_defaults.hpp"

#include <atomic>

#include <openssl/crypto.h>

namespace platform::tls {

namespace {
std::atomic<const TlsDefaults*> g_defaults{nullptr};
}

bool install_default_tls_provider() {
    // A function-local static, so the published pointer stays valid for the rest of the process.
    static const TlsDefaults kDefaults{
        "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
        "X25519:P-256:P-384"};
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const TlsDefaults* expected = nullptr;
    // Succeeds only while the pointer is still null; any later call returns false and keeps the
    // first value.
    return g_defaults.compare_exchange_strong(expected, &kDefaults);
}

const TlsDefaults* default_tls_provider() {
    return g_defaults.load();
}

bool apply_default_tls_provider(SSL_CTX* ctx) {
    const TlsDefaults* d = default_tls_provider();
    if (d == nullptr) {
        return true;
    }
    // && stops at the first list OpenSSL refuses, so the lists after it are not applied, while
    // those before it stay set.
    return SSL_CTX_set_ciphersuites(ctx, d->tls13_suites.c_str()) == 1 &&
           SSL_CTX_set_cipher_list(ctx, d->tls12_ciphers.c_str()) == 1 &&
           SSL_CTX_set1_groups_list(ctx, d->groups.c_str()) == 1;
}

}  // namespace platform::tls
