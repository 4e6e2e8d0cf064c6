#pragma once
// What a peer connection may send and how it describes it: the codecs with their payload types,
// format parameters and RTCP feedback, and the RTP header extensions with the ids this end
// offers. An engine without codecs makes connections that carry data channels only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform::rtc::media {

enum class MediaKind : uint8_t { Audio, Video };
std::string_view to_string(MediaKind kind);  // "audio", "video"

struct RtcpFeedback {
    std::string type;       // "nack", "goog-remb", "transport-cc", ...
    std::string parameter;  // "pli", or empty

    friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// Shaped after RTCRtpCodecCapability.
struct CodecCapability {
    std::string mime_type;  // "video/H264"
    uint32_t clock_rate = 0;
    uint16_t channels = 0;
    std::string sdp_fmtp_line;
    std::vector<RtcpFeedback> rtcp_feedback;

    // "H264" of "video/H264".
    std::string_view encoding_name() const;

    friend bool operator==(const CodecCapability&, const CodecCapability&) = default;
};

struct CodecParameters {
    CodecCapability capability;
    uint8_t payload_type = 0;
    std::string stats_id;  // empty: the stack assigns one

    friend bool operator==(const CodecParameters&, const CodecParameters&) = default;
};

enum class ExtensionDirection : uint8_t { Any, SendOnly, RecvOnly };

struct HeaderExtensionRegistration {
    std::string uri;
    uint8_t id = 0;  // 1..14, the one-byte form
    bool audio = false;
    bool video = false;
    ExtensionDirection direction = ExtensionDirection::Any;

    bool applies_to(MediaKind kind) const { return kind == MediaKind::Audio ? audio : video; }
};

class MediaEngine {
  public:
    // Fails for a MIME type that is not "<kind>/<name>" of the given kind, a payload type
    // outside 96..127, or one already taken.
    tl::expected<void, std::string> register_codec(CodecParameters codec, MediaKind kind);
    // Registering a URI again for another kind keeps its id. Fails for an empty URI, and when
    // the fourteen ids of the one-byte form are taken.
    tl::expected<void, std::string> register_header_extension(
        std::string_view uri, MediaKind kind,
        ExtensionDirection direction = ExtensionDirection::Any);
    // Adds the feedback to every codec of the kind that does not list it yet.
    void register_feedback(const RtcpFeedback& feedback, MediaKind kind);

    const std::vector<CodecParameters>& codecs(MediaKind kind) const;
    const std::vector<HeaderExtensionRegistration>& header_extensions() const {
        return extensions_;
    }
    std::optional<uint8_t> extension_id(std::string_view uri) const;

  private:
    std::vector<CodecParameters> audio_, video_;
    std::vector<HeaderExtensionRegistration> extensions_;
};

}  // namespace platform::rtc::media
