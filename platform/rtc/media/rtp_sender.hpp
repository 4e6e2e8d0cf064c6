#pragma once
// Sends one local track on a connection: packetises its samples, numbers and stamps the
// packets, runs them through the stream's interceptors, protects them with SRTP and hands them
// to the transport. The peer's RTCP about the stream goes to the interceptors and, in batches,
// to whoever reads it (read_rtcp).
//
// Threading: the connection binds, unbinds, delivers RTCP and ticks on its context; samples
// hop onto that context too, so the stream's state is touched from there only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"
#include "platform/rtc/media/h264_packetizer.hpp"
#include "platform/rtc/media/interceptor.hpp"
#include "platform/rtc/media/packet_slots.hpp"
#include "platform/rtc/media/srtp_session.hpp"
#include "platform/rtc/media/track_local.hpp"

namespace platform::rtc::media {

class RtpSender : public std::enable_shared_from_this<RtpSender> {
  public:
    // Sends one datagram on the connection; false when it could not.
    using Transmit = std::function<bool(std::span<const uint8_t>)>;

    static std::shared_ptr<RtpSender> create(async::Executor context,
                                             std::shared_ptr<TrackLocalStaticSample> track);
    ~RtpSender();

    const std::shared_ptr<TrackLocalStaticSample>& track() const { return track_; }
    uint32_t ssrc() const { return ssrc_; }
    const std::string& cname() const { return cname_; }

    // The next batch of the peer's RTCP packets for this stream (a compound packet), or an
    // error once the sender is stopped (the connection closed).
    async::Task<tl::expected<std::vector<rtcp::Packet>, std::string>> read_rtcp();

    // --- On the connection's context.
    // Starts sending with the negotiated parameters through `srtp` and `transmit`.
    void start(StreamInfo stream, const InterceptorRegistry& interceptors, SrtpSession* srtp,
               Transmit transmit);
    // No more packets go out; read_rtcp ends once the queued batches are read.
    void stop();
    bool sending() const { return srtp_ != nullptr; }
    void handle_rtcp(const std::vector<rtcp::Packet>& packets);
    void tick(std::chrono::system_clock::time_point now);

    // Packetises and sends one sample; called on the context by the track.
    tl::expected<void, std::string> send_sample(const Sample& sample,
                                                const std::vector<SampleExtension>& extensions);
    const async::Executor& context() const { return context_; }

    struct Counters {
        uint64_t packets = 0;
        uint64_t bytes = 0;  // on the wire
        uint64_t retransmitted = 0;
    };
    Counters counters() const { return counters_; }

  private:
    RtpSender(async::Executor context, std::shared_ptr<TrackLocalStaticSample> track);
    void send_rtcp(std::span<const uint8_t> packet);
    Outlet outlet();

    async::Executor context_;
    std::shared_ptr<TrackLocalStaticSample> track_;
    uint32_t ssrc_;
    std::string cname_;
    uint16_t sequence_;
    uint32_t timestamp_;

    StreamInfo stream_;
    std::vector<std::unique_ptr<Interceptor>> interceptors_;
    SrtpSession* srtp_ = nullptr;
    Transmit transmit_;
    H264Packetizer packetizer_;
    PacketSlots slots_;
    std::vector<uint8_t> rtcp_buffer_;
    Counters counters_;

    std::optional<async::UnboundedSender<std::vector<rtcp::Packet>>> rtcp_in_;
    async::Receiver<std::vector<rtcp::Packet>> rtcp_out_;
};

}  // namespace platform::rtc::media
