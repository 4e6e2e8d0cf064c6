/*
 * Seals and opens AES-256-GCM messages laid out as ciphertext followed by the 16-byte tag, using a
 * single OpenSSL EVP pass on a context that CipherCtx frees. Both calls first require a 32-byte
 * key and a 12-byte nonce. Opening returns the OpenSSL error text on failure and wipes any
 * plaintext it has already written. Sealing reports a failure only as none and clears the error
 * queue.
 */
#include "velmora-qor-webrtc/src/channel/connect_as/aes_gcm.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace velmora_qor_webrtc::channel {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the earliest queued OpenSSL error, since ERR_get_error pops from the front of the queue,
// and then clears the rest so later calls on this thread start clean. With nothing queued, the
// bare text comes back. The error string is cut to the 255 characters that fit in buf.
std::string openssl_message(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return std::string(what);
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// EVP_aes_256_gcm reads 32 key bytes and, by default, a 12-byte IV straight from these pointers,
// so a shorter span is refused here before OpenSSL can read from it.
bool sizes_fit(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
    return key.size() == 32 && nonce.size() == kGcmNonceSize;
}

}  // namespace

tl::expected<std::string, std::string> aes256_gcm_open(std::span<const uint8_t> key,
                                                       std::span<const uint8_t> nonce,
                                                       std::span<const uint8_t> sealed) {
    if (!sizes_fit(key, nonce)) {
        return tl::unexpected(std::string("invalid key or nonce length"));
    }
    if (sealed.size() < kGcmTagSize) {
        return tl::unexpected(std::string("ciphertext shorter than its tag"));
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Example: a 20-byte input gives a body of 4 bytes, and the tag sits in bytes 4 to 19.
    const size_t body = sealed.size() - kGcmTagSize;
    std::string out(body, '\0');
    int len = 0;
    int tail = 0;
    // The chain stops at the first step that fails. The tag has to be set before DecryptFinal_ex,
    // which compares it and returns 0 on a mismatch; only after that is the output known to be
    // authentic.
    const bool opened =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(out.data()), &len, sealed.data(),
                          static_cast<int>(body)) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                            const_cast<uint8_t*>(sealed.data() + body)) &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(out.data()) + len, &tail) > 0;
    if (!opened) {
        // DecryptUpdate has already written decrypted bytes into out when the tag check fails, so
        // they are zeroed before the string is dropped.
        OPENSSL_cleanse(out.data(), out.size());
        return tl::unexpected(openssl_message("authentication failed"));
    }
    // Trims out to the byte counts the two decrypt calls report having written.
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

std::optional<std::string> aes256_gcm_seal(std::span<const uint8_t> key,
                                           std::span<const uint8_t> nonce,
                                           std::span<const uint8_t> plaintext) {
    if (!sizes_fit(key, nonce)) {
        return std::nullopt;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Example: a 5-byte plaintext gives a 21-byte output, with the ciphertext in bytes 0 to 4 and
    // the tag written at offset 5.
    std::string out(plaintext.size() + kGcmTagSize, '\0');
    auto* data = reinterpret_cast<uint8_t*>(out.data());
    int len = 0;
    int tail = 0;
    const bool sealed =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) &&
        EVP_EncryptUpdate(ctx.get(), data, &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) &&
        EVP_EncryptFinal_ex(ctx.get(), data + len, &tail) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, data + plaintext.size());
    if (!sealed) {
        // No error text is kept here; clearing the queue stops a stale error from surfacing in a
        // later openssl_message.
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

}  // namespace velmora_qor_webrtc::channel
