#pragma once
// SRTP and SRTCP for one connection, keyed from the DTLS-SRTP exporter: one context protects
// what this end sends, the other checks and decrypts what the peer sends. The profile is
// AES-128 counter mode with an 80-bit HMAC-SHA1 tag, the one every WebRTC peer supports.
//
// Packets are protected and unprotected in place. Protecting writes behind the packet: the
// buffer needs kMaxTrailer bytes of room after it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform::rtc::media {

// The name of the profile in the DTLS use_srtp extension.
inline constexpr std::string_view kSrtpProfileName = "SRTP_AES128_CM_SHA1_80";
// The exporter label and the amount of keying material the profile needs: two 16-byte keys and
// two 14-byte salts.
inline constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";
inline constexpr size_t kSrtpKeyingMaterialSize = 2 * (16 + 14);

class SrtpSession {
  public:
    // The SRTCP trailer: the index word and the tag.
    static constexpr size_t kMaxTrailer = 4 + 10;

    // `material` is the exporter's output; the DTLS client's keys come first in it.
    static tl::expected<std::unique_ptr<SrtpSession>, std::string> create(
        std::span<const uint8_t> material, bool dtls_client);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // Each returns the packet's new length.
    tl::expected<size_t, std::string> protect_rtp(uint8_t* packet, size_t length);
    tl::expected<size_t, std::string> protect_rtcp(uint8_t* packet, size_t length);
    tl::expected<size_t, std::string> unprotect_rtp(uint8_t* packet, size_t length);
    tl::expected<size_t, std::string> unprotect_rtcp(uint8_t* packet, size_t length);

  private:
    struct Contexts;
    explicit SrtpSession(std::unique_ptr<Contexts> contexts);
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace platform::rtc::media
