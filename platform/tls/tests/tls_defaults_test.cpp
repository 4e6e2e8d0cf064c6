/*
 * Checks that the TLS default installs only once, carries the expected groups, and is accepted by
 * a fresh OpenSSL context.
 */
#include <gtest/gtest.h>

#include "platform/tls/tls_defaults.hpp"

TEST(TlsDefaults, InstalledOnceAndAcceptedByOpenSsl) {
    // Expects that nothing installed the default earlier in this process, because the pointer is
    // process-wide and cannot be reset.
    EXPECT_EQ(platform::tls::default_tls_provider(), nullptr);
    EXPECT_TRUE(platform::tls::install_default_tls_provider());
    EXPECT_FALSE(platform::tls::install_default_tls_provider());
    const auto* d = platform::tls::default_tls_provider();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->groups, "X25519:P-256:P-384");
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(platform::tls::apply_default_tls_provider(ctx));
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    // Three TLS 1.3 suites and six TLS 1.2 ones, nothing else.
    EXPECT_EQ(sk_SSL_CIPHER_num(ciphers), 9);
    // The first TLS 1.3 suite in the installed list comes first.
    EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, 0)), "TLS_AES_256_GCM_SHA384");
    SSL_CTX_free(ctx);
}
