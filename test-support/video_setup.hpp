#pragma once
// The video setup the tests and benchmarks give an Api: H.264 on payload type 96 with NACK, PLI,
// REMB and transport-wide feedback, the playout-delay extension, and the three standard
// interceptors; and H.264 streams encoded at test time.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/rtc/media/header_extensions.hpp"
#include "platform/rtc/media/interceptor.hpp"
#include "platform/rtc/media_setup.hpp"

namespace test_support {

inline platform::rtc::media::CodecCapability h264_capability() {
    return {"video/H264",
            90000,
            0,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
            {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}}};
}

inline platform::rtc::MediaSetup h264_media_setup() {
    using namespace platform::rtc::media;
    platform::rtc::MediaSetup setup;
    (void)setup.engine.register_codec({h264_capability(), 96, ""}, MediaKind::Video);
    (void)setup.engine.register_header_extension(kPlayoutDelayUri, MediaKind::Video,
                                                 ExtensionDirection::SendOnly);
    configure_nack(setup.engine, setup.interceptors);
    configure_rtcp_reports(setup.interceptors);
    (void)configure_twcc_sender(setup.engine, setup.interceptors);
    return setup;
}

// `frames` access units of a width x height stream made by python3-av (h264_stream.py): key
// frames every 10 frames. Empty when the encoder could not run.
std::vector<std::vector<uint8_t>> encode_h264(size_t frames, int width = 320, int height = 240);

}  // namespace test_support
