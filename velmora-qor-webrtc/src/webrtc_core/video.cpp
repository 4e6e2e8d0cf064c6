#include "velmora-qor-webrtc/src/webrtc_core/video.hpp"

namespace velmora_qor_webrtc {

std::shared_ptr<VideoSink> make_video_sender(const WebRtcPeerConnection& pc) {
    if (!pc.video_track) {
        return nullptr;
    }
    auto sender = std::make_shared<VideoSender>(pc.video_track->track, pc.video_track->sender);
    // The reader holds the RTP sender, not the VideoSender: dropping the VideoSender aborts it,
    // and the connection's close ends its read.
    if (pc.runtime) {
        sender->start_rtcp_reader(*pc.runtime);
    }
    return sender;
}

}  // namespace velmora_qor_webrtc
