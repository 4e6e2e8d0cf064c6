#pragma once
// The process default TLS configuration: the cipher suites and key-exchange groups that every
// TLS and DTLS context uses unless it names its own. Installed once, at module start.
#include <string>

#include <openssl/ssl.h>

namespace platform::tls {

struct TlsDefaults {
    std::string tls13_suites;
    std::string tls12_ciphers;
    std::string groups;
};

// False when a default is already installed (nothing changes then).
bool install_default_tls_provider();
// None until installed.
const TlsDefaults* default_tls_provider();
// Applies the installed default (if any) to a context. Returns false when OpenSSL refuses it.
bool apply_default_tls_provider(SSL_CTX* ctx);

}  // namespace platform::tls
