#pragma once
// The tube's video output, made from its peer connection's video track.
#include <memory>

#include "velmora-qor-webrtc/src/video_sender.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"

namespace velmora_qor_webrtc {

// None when the connection has no video track. Otherwise the sender's RTCP reader task is
// already running on the connection's runtime.
std::shared_ptr<VideoSink> make_video_sender(const WebRtcPeerConnection& pc);

}  // namespace velmora_qor_webrtc
