#pragma once
// A local track that takes whole encoded samples (one access unit each) and packetises them
// itself, shaped after the stack's sample track: it knows its codec, id and stream id, and
// sends each sample through every RTP sender it is bound to. A sample written while no sender
// is bound, or before the connection is up, is discarded: live video has no use for it later.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/media/media_engine.hpp"
#include "platform/rtc/media/rtp_packet.hpp"

namespace platform::rtc::media {

class RtpSender;

struct Sample {
    std::vector<uint8_t> data;  // Annex-B access unit
    std::chrono::system_clock::time_point timestamp{};
    std::chrono::microseconds duration{0};
    uint64_t packet_timestamp = 0;
    uint16_t prev_dropped_packets = 0;
    uint16_t prev_padding_packets = 0;
};

// An extension value to send with a sample, identified by URI; the id is the negotiated one,
// and an extension the peer did not accept is left out.
struct SampleExtension {
    std::string uri;
    HeaderExtension value;
};

class TrackLocalStaticSample : public std::enable_shared_from_this<TrackLocalStaticSample> {
  public:
    TrackLocalStaticSample(CodecCapability codec, std::string id, std::string stream_id);

    const std::string& id() const { return id_; }
    const std::string& stream_id() const { return stream_id_; }
    MediaKind kind() const { return kind_; }
    const CodecCapability& codec() const { return codec_; }

    // Completes once every bound sender has sent (or refused) the sample.
    async::Task<tl::expected<void, std::string>> write_sample(
        Sample sample, std::vector<SampleExtension> extensions = {});

    // Used by the RTP sender that sends the track.
    void bind(const std::shared_ptr<RtpSender>& sender);
    void unbind(const RtpSender* sender);

  private:
    CodecCapability codec_;
    std::string id_;
    std::string stream_id_;
    MediaKind kind_;
    std::mutex mu_;
    std::vector<std::weak_ptr<RtpSender>> senders_;
};

}  // namespace platform::rtc::media
