// The video variant of the per-tube API: H.264 with its feedback, the playout-delay extension,
// the interceptors video needs, and the tube's local video track.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/rtc/media/header_extensions.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/isolated_api.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/video_codec.hpp"

namespace velmora_qor_webrtc {

namespace media = platform::rtc::media;

// One capability serves both the codec registration and the local track, so the track's codec
// matches the registered one. Its feedback is NACK, NACK with PLI, REMB and transport-wide
// congestion control.
media::CodecCapability h264_codec_capability() {
    return {std::string(kH264MimeType),
            kH264ClockRate,
            0,
            std::string(kH264Fmtp),
            {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}}};
}

// The steps run in order: ICE timers, H.264 registration, the send-only playout-delay extension,
// the NACK and RTCP report interceptors, then the TWCC sender. Only the codec, the extension and
// the TWCC setup are checked here; each failure returns text that names its step and the tube, and
// no API is built.
tl::expected<std::shared_ptr<IsolatedWebRtcApi>, std::string> IsolatedWebRtcApi::new_with_video(
    std::string tube_id, std::optional<std::string> conversation_id, RuntimeHandle runtime,
    IceTimers timers) {
    platform::rtc::SettingEngine engine;
    engine.set_ice_timeouts(timers.disconnected, timers.failed, timers.keepalive);

    platform::rtc::MediaSetup setup;
    auto codec = setup.engine.register_codec({h264_codec_capability(), kH264PayloadType, ""},
                                             media::MediaKind::Video);
    if (!codec) {
        return tl::make_unexpected(
            fmt::format("H.264 codec registration failed for tube {}: {}", tube_id, codec.error()));
    }
    auto playout = setup.engine.register_header_extension(
        media::kPlayoutDelayUri, media::MediaKind::Video, media::ExtensionDirection::SendOnly);
    if (!playout) {
        return tl::make_unexpected(
            fmt::format("playout-delay extension registration failed for tube {}: {}", tube_id,
                        playout.error()));
    }
    media::configure_nack(setup.engine, setup.interceptors);
    media::configure_rtcp_reports(setup.interceptors);
    // The TWCC sender is set up last among the media steps. Its failure still ends the
    // construction.
    if (auto twcc = media::configure_twcc_sender(setup.engine, setup.interceptors); !twcc) {
        return tl::make_unexpected(
            fmt::format("TWCC sender setup failed for tube {}: {}", tube_id, twcc.error()));
    }
    // A null runtime falls back to the shared one, as in create.
    if (!runtime) {
        runtime = get_runtime();
    }
    platform::rtc::Api api(std::move(runtime), std::move(engine), std::move(setup));
    // The track is named "video-" plus the tube id, so each tube's track id stays distinct within
    // the shared stream id.
    auto track = std::make_shared<media::TrackLocalStaticSample>(
        h264_codec_capability(), fmt::format("video-{}", tube_id), std::string(kVideoStreamId));
    VQ_DEBUG(kWebrtcCoreTarget, "Created video track for tube {} (conversation_id: {})", tube_id,
             conversation_or_dash(conversation_id));
    return std::shared_ptr<IsolatedWebRtcApi>(new IsolatedWebRtcApi(
        std::move(api), std::move(tube_id), std::move(conversation_id), std::move(track)));
}

}  // namespace velmora_qor_webrtc
