#pragma once
// Owning handles for the OpenSSL objects this layer creates, and the text of OpenSSL's error
// queue for error messages.
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace platform::rtc::dtls {

namespace detail {
template <class T, void (*Free)(T*)>
struct OsslFree {
    void operator()(T* p) const { Free(p); }
};
}  // namespace detail

using X509Ptr = std::unique_ptr<X509, detail::OsslFree<X509, X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, detail::OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, detail::OsslFree<BIGNUM, BN_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, detail::OsslFree<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, detail::OsslFree<SSL, SSL_free>>;

// Empties this thread's OpenSSL error queue before a call whose failure SSL_get_error is to
// read. Clearing an empty queue still walks and frees every slot, once per record on the data
// path: look first.
void clear_stale_errors();

// Drains this thread's OpenSSL error queue into "reason; reason" (library reason texts, which
// name the alert a peer sent or the check that failed). `fallback` when the queue is empty.
std::string openssl_error_text(const char* fallback = "no OpenSSL error detail");

}  // namespace platform::rtc::dtls
