#pragma once
// The one video codec a tube offers, as its peers see it in the description.
#include <cstdint>
#include <string_view>

#include "platform/rtc/media/media_engine.hpp"

namespace velmora_qor_webrtc {

inline constexpr std::string_view kH264MimeType = "video/H264";
inline constexpr uint32_t kH264ClockRate = 90000;
inline constexpr uint8_t kH264PayloadType = 96;
inline constexpr std::string_view kH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::string_view kVideoStreamId = "tessel-stream";

// MIME type, clock rate, no channels, the fmtp line, and the feedback nack, nack pli,
// goog-remb and transport-cc in that order.
platform::rtc::media::CodecCapability h264_codec_capability();

}  // namespace velmora_qor_webrtc
