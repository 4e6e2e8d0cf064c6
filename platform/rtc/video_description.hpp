#pragma once
// The m=video section this end writes for its video track, offered or answered, and the stream
// parameters an answer settles (payload type, feedback, header-extension ids). Pure functions:
// the peer connection supplies the media engine, the sender and the transport.
#include <optional>
#include <string>

#include "platform/rtc/description.hpp"
#include "platform/rtc/media/interceptor.hpp"
#include "platform/rtc/media/media_engine.hpp"
#include "platform/rtc/media/rtp_sender.hpp"
#include "platform/rtc/sdp/sdp.hpp"

namespace platform::rtc {

inline constexpr const char* kVideoProtocol = "UDP/TLS/RTP/SAVPF";

// Every registered video codec, the header extensions registered for video, send-only.
sdp::MediaSection offer_video_section(const media::MediaEngine& engine,
                                      const media::RtpSender& sender, std::string mid,
                                      const LocalTransport& local);

// Accepts an offered video section when one of its codecs is one of ours: that payload type
// alone, the feedback both sides list, the extensions both know under the offer's ids. None
// when nothing matches or the peer will not receive.
std::optional<sdp::MediaSection> answer_video_section(const media::MediaEngine& engine,
                                                      const media::RtpSender& sender,
                                                      const sdp::MediaSection& offered,
                                                      const LocalTransport& local);

// What an answer's video section (ours or the peer's) settles for sending; none when the section
// is rejected, names no codec of ours, or the answerer does not receive. `answer_is_ours` says
// which direction in the section is ours.
std::optional<media::StreamInfo> negotiated_stream(const media::MediaEngine& engine,
                                                   const sdp::MediaSection& answer,
                                                   bool answer_is_ours);

}  // namespace platform::rtc
