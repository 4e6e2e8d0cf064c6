/*
 * Drives one local track onto a connection. The track calls send_sample, which splits the sample
 * into payloads and writes each RTP header into the headroom just in front of its payload.
 * Interceptors then edit the header, SRTP protects the packet in place, and transmit sends it.
 * start and stop bracket sending: every entry point returns early while srtp_ is null. Peer RTCP
 * given to handle_rtcp reaches each interceptor through an Outlet, which lets them retransmit or
 * emit RTCP, and is then queued for read_rtcp.
 */
#include "platform/rtc/media/rtp_sender.hpp"

#include <random>

#include <fmt/format.h>

namespace platform::rtc::media {

namespace {

uint32_t random_u32() {
    // One generator per thread, seeded once from random_device, so threads never share its state.
    static thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<uint32_t>(rng());
}

}  // namespace

std::shared_ptr<RtpSender> RtpSender::create(async::Executor context,
                                             std::shared_ptr<TrackLocalStaticSample> track) {
    // The constructor is private, so every sender is owned by a shared_ptr before the track binds
    // it; no owning pointer exists yet inside the constructor.
    std::shared_ptr<RtpSender> sender(new RtpSender(std::move(context), std::move(track)));
    sender->track_->bind(sender);
    return sender;
}

RtpSender::RtpSender(async::Executor context, std::shared_ptr<TrackLocalStaticSample> track)
    : context_(std::move(context)),
      track_(std::move(track)),
      ssrc_(random_u32()),
      cname_(fmt::format("{:08x}{:08x}", random_u32(), random_u32())),
      sequence_(static_cast<uint16_t>(random_u32())),
      timestamp_(random_u32()),
      rtcp_out_([this] {
          // rtcp_in_ is declared before rtcp_out_, so it is already constructed when this runs.
          // The sending half goes into rtcp_in_ and the receiving half becomes rtcp_out_.
          auto [tx, rx] = async::unbounded_channel<std::vector<rtcp::Packet>>();
          rtcp_in_.emplace(std::move(tx));
          return std::move(rx);
      }()) {}

RtpSender::~RtpSender() {
    // The track is told by address, since no owning pointer to this sender can be formed during
    // destruction.
    track_->unbind(this);
}

async::Task<tl::expected<std::vector<rtcp::Packet>, std::string>> RtpSender::read_rtcp() {
    // An empty result means the channel closed. That happens once stop() has dropped the sending
    // half and the queued batches have been read.
    auto batch = co_await rtcp_out_.recv();
    if (!batch) {
        co_return tl::make_unexpected(std::string("the RTP sender is stopped"));
    }
    co_return std::move(*batch);
}

void RtpSender::start(StreamInfo stream, const InterceptorRegistry& interceptors, SrtpSession* srtp,
                      Transmit transmit) {
    // The sender's own SSRC replaces whatever the negotiated stream carried, before the
    // interceptors are built from it.
    stream.ssrc = ssrc_;
    stream_ = std::move(stream);
    interceptors_ = interceptors.build(stream_);
    srtp_ = srtp;
    transmit_ = std::move(transmit);
}

void RtpSender::stop() {
    // Every other entry point checks srtp_. Resetting rtcp_in_ closes the channel, so read_rtcp
    // drains the queued batches and then fails.
    srtp_ = nullptr;
    transmit_ = nullptr;
    interceptors_.clear();
    rtcp_in_.reset();
}

Outlet RtpSender::outlet() {
    Outlet out;
    // Only a retransmission the transport accepted is counted. Both lambdas capture this, so an
    // Outlet must not outlive the sender.
    out.resend = [this](std::span<const uint8_t> wire) {
        if (transmit_ && transmit_(wire)) {
            ++counters_.retransmitted;
        }
    };
    out.send_rtcp = [this](std::span<const uint8_t> packet) { send_rtcp(packet); };
    return out;
}

void RtpSender::send_rtcp(std::span<const uint8_t> packet) {
    if (!srtp_) {
        return;
    }
    rtcp_buffer_.assign(packet.begin(), packet.end());
    // Leaves room for the SRTCP trailer that protect_rtcp writes after the packet; the caller's
    // buffer is left untouched.
    rtcp_buffer_.resize(packet.size() + SrtpSession::kMaxTrailer);
    auto len = srtp_->protect_rtcp(rtcp_buffer_.data(), packet.size());
    if (len) {
        transmit_(std::span(rtcp_buffer_.data(), *len));
    }
}

void RtpSender::handle_rtcp(const std::vector<rtcp::Packet>& packets) {
    if (!srtp_) {
        return;
    }
    auto out = outlet();
    for (const auto& p : packets) {
        for (auto& i : interceptors_) {
            i->on_rtcp(p, out);
        }
    }
    // After the interceptors have seen it, the whole batch is queued for read_rtcp; a failed send
    // is ignored.
    if (rtcp_in_) {
        (void)rtcp_in_->send(packets);
    }
}

void RtpSender::tick(std::chrono::system_clock::time_point now) {
    if (!srtp_) {
        return;
    }
    auto out = outlet();
    for (auto& i : interceptors_) {
        i->on_tick(now, out);
    }
}

tl::expected<void, std::string> RtpSender::send_sample(
    const Sample& sample, const std::vector<SampleExtension>& extensions) {
    if (!srtp_) {
        return {};  // not connected (yet, or any more): a live frame is not kept
    }
    packetizer_.packetize(sample.data, slots_);
    RtpHeader header;
    header.payload_type = stream_.payload_type;
    // All packets of one sample share this timestamp. The advance below treats duration.count() as
    // microseconds: 33333 at a 90000 Hz clock adds 33333 * 90000 / 1000000 = 2999, dropping the
    // fraction.
    header.timestamp = timestamp_;
    // The sample lasts its duration: the next one is stamped that much later.
    timestamp_ +=
        static_cast<uint32_t>(sample.duration.count() * int64_t{stream_.clock_rate} / 1000000);
    header.ssrc = ssrc_;
    auto now = std::chrono::system_clock::now();
    for (size_t i = 0; i < slots_.size(); ++i) {
        // Only the last packet of the sample carries the marker.
        header.marker = i + 1 == slots_.size();
        header.sequence = sequence_++;
        // Extensions are rebuilt for every packet, so nothing an interceptor put in the previous
        // header carries over.
        header.extensions.clear();
        for (const auto& e : extensions) {
            // Only extensions negotiated for the stream are sent, under the id the stream gave
            // their URI.
            if (auto id = stream_.extension_id(e.uri)) {
                header.extensions.push_back(e.value);
                header.extensions.back().id = *id;
            }
        }
        for (auto& in : interceptors_) {
            in->before_send(header);
        }
        size_t header_size = header.size();
        // The header is written backwards from the payload start into the reserved headroom. A
        // larger header would begin before that room, so the rest of the sample is abandoned.
        if (header_size > PacketSlots::kHeadroom) {
            return tl::make_unexpected(
                fmt::format("RTP header of {} bytes exceeds its room", header_size));
        }
        auto payload = slots_.payload(i);
        uint8_t* start = slots_.payload_start(i) - header_size;
        header.write(start);
        // Header and payload are protected together, in place; the returned length includes the
        // SRTP tag.
        auto len = srtp_->protect_rtp(start, header_size + payload.size());
        if (!len) {
            // An error part-way through leaves the earlier packets of this sample already sent.
            return tl::make_unexpected(len.error());
        }
        std::span<const uint8_t> wire(start, *len);
        // The transmit result is not checked here; the counters count every packet handed over.
        transmit_(wire);
        ++counters_.packets;
        counters_.bytes += wire.size();
        for (auto& in : interceptors_) {
            // Interceptors get the payload size, the protected wire bytes and one send time taken
            // before the loop.
            in->sent(header, payload.size(), wire, now);
        }
    }
    return {};
}

}  // namespace platform::rtc::media
