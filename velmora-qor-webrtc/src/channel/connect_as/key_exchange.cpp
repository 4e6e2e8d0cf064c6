// The channel's P-256 key and the key agreement that opens a ConnectAs block. Every secret made
// here (the scalar, the shared secret, the AES key, the plaintext) is wiped before it is dropped.
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as/aes_gcm.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using Error = tl::unexpected<std::string>;
// Wraps an OpenSSL free function as a stateless deleter type, so each unique_ptr alias below
// stores no function pointer alongside its pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// A fixed-size secret that is zeroed however the scope ends.
template <size_t N>
struct Secret {
    // Starts all-zero, so a scope that exits before the bytes are filled still wipes a defined
    // buffer.
    uint8_t bytes[N] = {};
    ~Secret() { OPENSSL_cleanse(bytes, N); }
};

// Unlike openssl_message in the AES file, this takes the last queued error and keeps only its
// reason string. The queue is cleared in every case.
std::string openssl_reason(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Accepts only the first PEM block in the text, and only when it is an unencrypted PKCS#8 block
// labelled "PRIVATE KEY". The name and header are freed at once, and the DER copy is zeroed on
// every path after it has been read.
tl::expected<PkeyPtr, std::string> read_pkcs8(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
        return Error(openssl_reason("no PEM block found"));
    }
    const std::string label = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // der_owner frees the DER buffer on each return below; the OPENSSL_cleanse calls before those
    // returns zero it first.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    if (label != "PRIVATE KEY") {
        OPENSSL_cleanse(der, static_cast<size_t>(der_len));
        return Error(fmt::format("unexpected PEM label \"{}\", expected \"PRIVATE KEY\"", label));
    }
    // d2i advances the cursor it is given, so a copy is passed and der still points at the start
    // of the buffer for the cleanse and the free.
    const unsigned char* cursor = der;
    P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, der_len));
    OPENSSL_cleanse(der, static_cast<size_t>(der_len));
    if (!info) {
        return Error("PKCS#8 structure: " + openssl_reason("unreadable"));
    }
    PkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) {
        return Error("PKCS#8 key: " + openssl_reason("unreadable"));
    }
    return key;
}

// Produces lowercase hex, two digits per byte with the high nibble first: {0x0a, 0xff} gives
// "0aff".
std::string to_hex(const uint8_t* bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Decodes into `out` (its size fixed by the text's length); the error names the fault.
tl::expected<void, std::string> from_hex(std::string_view text, std::string& out) {
    // An odd length is rejected before out is touched.
    if (text.size() % 2 != 0) {
        return Error("Odd number of digits");
    }
    // out is zero-filled first because each digit is ORed in, with even positions giving the high
    // nibble and odd positions the low nibble. Example: "a5" gives 0xa0 after 'a' and 0xa5 after
    // '5'. On a bad character, out keeps the bytes decoded so far; the caller holds them in a
    // WipedText.
    out.assign(text.size() / 2, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        const int v = OPENSSL_hexchar2int(static_cast<unsigned char>(text[i]));
        if (v < 0) {
            return Error(fmt::format("Invalid character '{}' at position {}", text[i], i));
        }
        out[i / 2] = static_cast<char>(out[i / 2] | (v << (i % 2 == 0 ? 4 : 0)));
    }
    return {};
}

const EC_GROUP* p256() {
    // The group is built once, on the first call, and never freed. A null result would be cached
    // as well, and agree reports it as out of memory.
    static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return group;
}

// The shared secret: X of scalar × point, 32 bytes big-endian.
tl::expected<void, std::string> agree(const std::string& scalar_bytes,
                                      std::span<const uint8_t> client_public_key,
                                      Secret<32>& shared) {
    const EC_GROUP* group = p256();
    // The secure variants place the scalar and the intermediate numbers in OpenSSL's secure heap
    // when one has been set up.
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr scalar(BN_secure_new());
    if (group == nullptr || !ctx || !scalar) {
        return Error("Failed to create P256SecretKey from bytes: out of memory");
    }
    if (scalar_bytes.size() != 32) {
        return Error(
            fmt::format("Failed to create P256SecretKey from bytes: expected 32 bytes, got {}",
                        scalar_bytes.size()));
    }
    // Reads the bytes big-endian. A valid P-256 scalar must lie in the range from 1 to the group
    // order minus 1.
    BN_bin2bn(reinterpret_cast<const uint8_t*>(scalar_bytes.data()), 32, scalar.get());
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) {
        return Error(
            "Failed to create P256SecretKey from bytes: the scalar is zero or not below the "
            "group order");
    }
    PointPtr client(EC_POINT_new(group));
    // The 0x04 prefix admits only the uncompressed form, that is, 0x04 followed by X and Y. The
    // curve and infinity checks stop a point outside the group from reaching the multiplication.
    const bool parsed = client && !client_public_key.empty() && client_public_key[0] == 0x04 &&
                        EC_POINT_oct2point(group, client.get(), client_public_key.data(),
                                           client_public_key.size(), ctx.get()) == 1 &&
                        EC_POINT_is_on_curve(group, client.get(), ctx.get()) == 1 &&
                        EC_POINT_is_at_infinity(group, client.get()) == 0;
    if (!parsed) {
        return Error(fmt::format(
            "Failed to parse client public key using from_sec1_bytes. Input len: {}. Error: {}",
            client_public_key.size(), openssl_reason("not an uncompressed P-256 point")));
    }
    PointPtr product(EC_POINT_new(group));
    BnPtr x(BN_secure_new());
    // product is scalar times the client point. Only its X coordinate becomes the secret,
    // left-padded to 32 bytes, so a short X still fills every byte.
    if (!product || !x ||
        EC_POINT_mul(group, product.get(), nullptr, client.get(), scalar.get(), ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_bn2binpad(x.get(), shared.bytes, 32) != 32) {
        return Error(fmt::format(
            "Failed to parse client public key using from_sec1_bytes. Input len: {}. Error: {}",
            client_public_key.size(), openssl_reason("key agreement failed")));
    }
    return {};
}

// Runs HKDF with SHA-256, taking the shared secret as the input key material and
// kConnectAsHkdfInfo as info, with no salt parameter given, and yields the 32-byte AES-256 key.
tl::expected<void, std::string> derive_aes_key(const Secret<32>& shared, Secret<32>& aes_key) {
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // The OSSL_PARAM constructors take non-const pointers, so the digest name sits in a writable
    // array and info is copied into a std::string.
    char digest[] = "SHA256";
    std::string info(kConnectAsHkdfInfo);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(shared.bytes),
                                          32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_KDF_derive(ctx.get(), aes_key.bytes, 32, params) != 1) {
        return Error(fmt::format("HKDF expand error: {}", openssl_reason("derivation failed")));
    }
    return {};
}

}  // namespace

// Returns the P-256 private scalar as 64 lowercase hex digits, the form decrypt_connect_as_payload
// decodes. Keys that are not EC, or whose group name is not prime256v1, are refused. The returned
// hex is a plain string; open_block moves it into a WipedText.
tl::expected<std::string, std::string> load_ostrel_private_key_hex(std::string_view pem) {
    auto key = read_pkcs8(pem);
    if (!key) {
        return Error(key.error());
    }
    if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) {
        return Error("the key is not an elliptic-curve key");
    }
    char curve[64] = {};
    // curve stays empty if the lookup fails, and the error then reports the curve as "unknown".
    if (EVP_PKEY_get_utf8_string_param(key->get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                       nullptr) != 1 ||
        std::string_view(curve) != "prime256v1") {
        return Error(fmt::format("the key's curve is {}, expected P-256",
                                 curve[0] != '\0' ? curve : "unknown"));
    }
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
        return Error("the key holds no private scalar");
    }
    BnPtr scalar(raw);
    Secret<32> bytes;
    // BN_bn2binpad left-pads with zeros, so a scalar with leading zero bytes still yields exactly
    // 32 bytes; it returns -1 when the number needs more than 32.
    if (BN_bn2binpad(scalar.get(), bytes.bytes, 32) != 32) {
        return Error("the private scalar is longer than 32 bytes");
    }
    return to_hex(bytes.bytes, 32);
}

// Each step feeds the next in a fixed order: the hex becomes the scalar, agreement with the client
// point gives the shared X, HKDF turns that into the AES key, GCM opening gives the JSON, and the
// reader parses it. A failure returns that step's error, some with a prefix, and every
// intermediate secret sits in a wiping holder.
tl::expected<ConnectAsPayload, std::string> decrypt_connect_as_payload(
    std::string_view private_key_hex, std::span<const uint8_t> client_public_key,
    std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext) {
    WipedText scalar;
    if (auto decoded = from_hex(private_key_hex, scalar.text); !decoded) {
        return Error(fmt::format("Failed to decode ostrel private key hex: {}", decoded.error()));
    }
    Secret<32> shared;
    if (auto agreed = agree(scalar.text, client_public_key, shared); !agreed) {
        return Error(agreed.error());
    }
    Secret<32> aes_key;
    if (auto derived = derive_aes_key(shared, aes_key); !derived) {
        return Error(derived.error());
    }
    auto opened = aes256_gcm_open(aes_key.bytes, nonce, ciphertext);
    if (!opened) {
        return Error(fmt::format("AES-GCM decryption error: {}", opened.error()));
    }
    // The plaintext is moved into a wiping holder before it is parsed. The payload that is
    // returned holds its own strings, which are not wiped here.
    WipedText plaintext{std::move(*opened)};
    auto payload = read_connect_as_payload(plaintext.text);
    if (!payload) {
        return Error(
            fmt::format("Failed to deserialize decrypted JSON payload: {}", payload.error()));
    }
    return payload;
}

}  // namespace velmora_qor_webrtc::channel
