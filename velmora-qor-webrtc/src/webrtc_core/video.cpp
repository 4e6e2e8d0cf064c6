#include "velmora-qor-webrtc/src/webrtc_core/video.hpp"

namespace velmora_qor_webrtc {

std::shared_ptr<VideoSink> make_video_sender(const WebRtcPeerConnection& pc) {
    if (!pc.video_track) {
        return nullptr;
    }
    return std::make_shared<VideoSender>(pc.video_track->track, pc.video_track->sender);
}

}  // namespace velmora_qor_webrtc
