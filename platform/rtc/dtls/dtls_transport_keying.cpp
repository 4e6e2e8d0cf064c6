// What the video track will need of the handshake: the SRTP profile negotiation and the keying
// material exported from the session.
#include "platform/rtc/dtls/dtls_transport.hpp"

#include <openssl/srtp.h>

#include "platform/text/text.hpp"

namespace platform::rtc::dtls {

// Accepted only while the transport is still New, because the profile list is offered during the
// handshake. On rejection, the OpenSSL error queue text is added to the message.
tl::expected<void, std::string> DtlsTransport::set_srtp_profiles(std::string_view profiles) {
    if (state_ != DtlsState::New) {
        return tl::make_unexpected(
            std::string("SRTP profiles can only be set before the handshake starts"));
    }
    // Copied because a string_view need not be NUL-terminated, and OpenSSL reads a C string.
    std::string list(profiles);
    // Returns 0 on success, unlike most of OpenSSL.
    if (SSL_set_tlsext_use_srtp(ssl_.get(), list.c_str()) != 0) {
        return tl::make_unexpected(fmt::format("unsupported SRTP profiles {}: {}",
                                               text::quoted(list), openssl_error_text()));
    }
    return {};
}

// None before Connected, and also when the handshake settled on no SRTP profile.
std::optional<std::string> DtlsTransport::srtp_profile() const {
    if (state_ != DtlsState::Connected) {
        return std::nullopt;
    }
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_.get());
    if (p == nullptr) {
        return std::nullopt;
    }
    // Copied out so the result does not depend on the SSL object's lifetime.
    return std::string(p->name);
}

// Derives `length` bytes from the connected session under `label`, passing no context value (the
// trailing nullptr, 0, 0).
tl::expected<std::vector<uint8_t>, std::string> DtlsTransport::export_keying_material(
    std::string_view label, size_t length) const {
    if (state_ != DtlsState::Connected) {
        return tl::make_unexpected(std::string("keying material needs a connected transport"));
    }
    std::vector<uint8_t> out(length);
    std::string l(label);
    if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), l.c_str(), l.size(), nullptr,
                                   0, 0) != 1) {
        return tl::make_unexpected("keying material export failed: " + openssl_error_text());
    }
    return out;
}

}  // namespace platform::rtc::dtls
