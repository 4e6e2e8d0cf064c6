/*
 * Wraps libsrtp for one connection. create splits the DTLS-SRTP keying material into this end's
 * and the peer's key and salt. It builds an outbound context from this end's pair and an inbound
 * one from the peer's. The four protect/unprotect methods all go through run, which calls the
 * libsrtp function in place and turns its status into an error string. Contexts owns both libsrtp
 * handles and frees them when the session is destroyed, or when create gives up on a half-built
 * pair.
 */
#include "platform/rtc/media/srtp_session.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <srtp2/srtp.h>

namespace platform::rtc::media {

namespace {

// Master key and salt sizes for AES-128 counter mode.
constexpr size_t kKey = 16, kSalt = 14;

tl::expected<void, std::string> init_library() {
    // A function-local static, so srtp_init runs once per process. Its status is kept, so after a
    // failed initialisation every later create fails with that same status.
    static srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
        return tl::make_unexpected(fmt::format("SRTP library initialisation failed (status {})",
                                               static_cast<int>(status)));
    }
    return {};
}

std::string error_text(const char* what, srtp_err_status_t status) {
    // Authentication and replay failures get fixed wording; any other status reports its number.
    switch (status) {
        case srtp_err_status_auth_fail:
            return fmt::format("{}: authentication failed", what);
        case srtp_err_status_replay_fail:
        case srtp_err_status_replay_old:
            return fmt::format("{}: replayed packet", what);
        default:
            return fmt::format("{} failed (status {})", what, static_cast<int>(status));
    }
}

using Run = srtp_err_status_t (*)(srtp_t, void*, int*);

tl::expected<size_t, std::string> run(Run fn, srtp_t ctx, const char* what, uint8_t* packet,
                                      size_t length) {
    // libsrtp takes the length as an int and overwrites it with the packet's new length.
    int len = static_cast<int>(length);
    auto status = fn(ctx, packet, &len);
    if (status != srtp_err_status_ok) {
        return tl::make_unexpected(error_text(what, status));
    }
    return static_cast<size_t>(len);
}

}  // namespace

struct SrtpSession::Contexts {
    srtp_t outbound = nullptr;
    srtp_t inbound = nullptr;
    // Frees only the handles that were created; a failed srtp_create leaves its slot null.
    ~Contexts() {
        if (outbound) {
            srtp_dealloc(outbound);
        }
        if (inbound) {
            srtp_dealloc(inbound);
        }
    }
};

SrtpSession::SrtpSession(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
SrtpSession::~SrtpSession() = default;

tl::expected<std::unique_ptr<SrtpSession>, std::string> SrtpSession::create(
    std::span<const uint8_t> material, bool dtls_client) {
    // Exactly 2 * (16 + 14) = 60 bytes.
    if (material.size() != kSrtpKeyingMaterialSize) {
        return tl::make_unexpected(fmt::format("SRTP keying material must be {} bytes, not {}",
                                               kSrtpKeyingMaterialSize, material.size()));
    }
    if (auto ok = init_library(); !ok) {
        return tl::make_unexpected(ok.error());
    }
    // client key | server key | client salt | server salt
    auto key_of = [&](bool client) {
        // Key then salt in one 30-byte array. Example: key_of(false) takes the server key from
        // bytes 16..31 and the server salt from bytes 46..59.
        std::array<uint8_t, kKey + kSalt> k{};
        auto key = material.subspan(client ? 0 : kKey, kKey);
        auto salt = material.subspan(2 * kKey + (client ? 0 : kSalt), kSalt);
        std::copy(key.begin(), key.end(), k.begin());
        std::copy(salt.begin(), salt.end(), k.begin() + kKey);
        return k;
    };
    auto contexts = std::make_unique<Contexts>();
    auto make = [&](srtp_t* ctx, srtp_ssrc_type_t direction,
                    std::array<uint8_t, kKey + kSalt> key) -> tl::expected<void, std::string> {
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        // The any-SSRC type applies the context to every SSRC in that direction, so one session
        // serves all streams of the connection.
        policy.ssrc.type = direction;
        policy.key = key.data();
        // The replay window for inbound checks, in packets.
        policy.window_size = 1024;
        // A retransmission answering a NACK goes out again with its first sequence number.
        policy.allow_repeat_tx = 1;
        auto status = srtp_create(ctx, &policy);
        if (status != srtp_err_status_ok) {
            *ctx = nullptr;
            return tl::make_unexpected(error_text("SRTP context creation", status));
        }
        return {};
    };
    // Outbound uses the keys of this end's DTLS role and inbound uses the other role's. If the
    // inbound context fails, returning drops contexts, which frees the outbound handle already
    // made.
    if (auto out = make(&contexts->outbound, ssrc_any_outbound, key_of(dtls_client)); !out) {
        return tl::make_unexpected(out.error());
    }
    if (auto in = make(&contexts->inbound, ssrc_any_inbound, key_of(!dtls_client)); !in) {
        return tl::make_unexpected(in.error());
    }
    return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(contexts)));
}

tl::expected<size_t, std::string> SrtpSession::protect_rtp(uint8_t* packet, size_t length) {
    // Protecting appends data after length, so the buffer needs SrtpSession::kMaxTrailer bytes of
    // room past it.
    return run(srtp_protect, contexts_->outbound, "SRTP protect", packet, length);
}

tl::expected<size_t, std::string> SrtpSession::protect_rtcp(uint8_t* packet, size_t length) {
    return run(srtp_protect_rtcp, contexts_->outbound, "SRTCP protect", packet, length);
}

tl::expected<size_t, std::string> SrtpSession::unprotect_rtp(uint8_t* packet, size_t length) {
    // Unprotecting removes the tag and shortens the packet. Authentication and replay failures
    // surface here, worded by error_text.
    return run(srtp_unprotect, contexts_->inbound, "SRTP unprotect", packet, length);
}

tl::expected<size_t, std::string> SrtpSession::unprotect_rtcp(uint8_t* packet, size_t length) {
    return run(srtp_unprotect_rtcp, contexts_->inbound, "SRTCP unprotect", packet, length);
}

}  // namespace platform::rtc::media
