// The video track on the connection: its section in offers and answers, what the answer
// settles, SRTP keyed once DTLS is up, and the peer's RTCP delivered to the sender.
#include <algorithm>

#include <asio/steady_timer.hpp>

#include "platform/log/log.hpp"
#include "platform/rtc/media/rtp_packet.hpp"
#include "platform/rtc/peer_connection_core.hpp"
#include "platform/rtc/video_description.hpp"

namespace platform::rtc {

namespace {

// Interval between the sender's ticks while video is sent.
constexpr auto kMediaTick = std::chrono::seconds(1);

// The mid a new video section takes: one the data-channel section does not use.
std::string video_mid(const sdp::SessionDescription* previous, const std::string& data_mid) {
    // A video mid from an earlier local description is reused so the section keeps its identity
    // across offers.
    if (previous) {
        for (const auto& m : previous->media) {
            if (m.kind == "video" && m.mid) {
                return *m.mid;
            }
        }
    }
    // With the default data mid "0", video gets "1"; only a data section already using "1" pushes
    // video to "2".
    return data_mid == "1" ? "2" : "1";
}

}  // namespace

Result<std::shared_ptr<media::RtpSender>> PeerConnectionCore::add_track(
    std::shared_ptr<media::TrackLocalStaticSample> track) {
    if (closed_) {
        return fail(RtcError::invalid_state("the peer connection is closed"));
    }
    if (!track) {
        return fail(RtcError::invalid_parameter("no track given"));
    }
    // Only a video track, and only when the media engine has video, is accepted.
    if (track->kind() != media::MediaKind::Video || !media_ || !media_->has_video()) {
        return fail(RtcError::invalid_parameter(
            "the connection's media engine has no codec for a track of kind " +
            std::string(media::to_string(track->kind()))));
    }
    if (video_sender_) {
        return fail(RtcError::invalid_state("the connection already sends a video track"));
    }
    // The sender exists from here on but sends only after start_media finds a negotiated stream
    // and an SRTP session.
    video_sender_ = media::RtpSender::create(strand_, std::move(track));
    // Unlike a data channel, a track asks for negotiation regardless of remote SCTP parameters.
    if (!negotiation_needed_ && signaling_ == SignalingState::Stable) {
        negotiation_needed_ = true;
        events_.negotiation_needed.emit();
    }
    return video_sender_;
}

void PeerConnectionCore::add_video_to_offer(sdp::SessionDescription& offer) const {
    if (!video_sender_) {
        return;
    }
    const sdp::MediaSection* data = transport_section(offer);
    std::string data_mid = data && data->mid ? *data->mid : "";
    auto mid = video_mid(effective(DescriptionSide::Local), data_mid);
    // The video section takes the data section's setup so both bundled sections agree; without one
    // it follows the offer setup rule.
    LocalTransport local = local_transport(data && data->setup ? *data->setup : offer_setup());
    // Appended after the data section and added to the bundle group, so the offer bundles both.
    offer.media.push_back(offer_video_section(media_->engine, *video_sender_, mid, local));
    offer.bundle_mids.push_back(mid);
}

// The offer's order of sections and of its bundle group is kept.
void PeerConnectionCore::add_video_to_answer(sdp::SessionDescription& answer,
                                             const sdp::SessionDescription& offer,
                                             sdp::Setup setup) const {
    if (!video_sender_) {
        return;
    }
    // Only positions present in both the offer and the answer are looked at.
    for (size_t i = 0; i < offer.media.size() && i < answer.media.size(); ++i) {
        if (offer.media[i].kind != "video") {
            continue;
        }
        auto accepted = answer_video_section(media_->engine, *video_sender_, offer.media[i],
                                             local_transport(setup));
        // A video section that cannot be accepted stays as the answer already had it.
        if (!accepted) {
            continue;
        }
        answer.media[i] = std::move(*accepted);
        std::vector<std::string> bundle;
        // The group is rebuilt in the offer's order, keeping only mids whose answered section
        // exists with a nonzero port.
        for (const auto& mid : offer.bundle_mids) {
            auto it = std::find_if(answer.media.begin(), answer.media.end(),
                                   [&](const auto& m) { return m.mid == mid && m.port != 0; });
            if (it != answer.media.end()) {
                bundle.push_back(mid);
            }
        }
        answer.bundle_mids = std::move(bundle);
        return;  // one track: the first section that takes it
    }
}

const sdp::MediaSection* PeerConnectionCore::remote_transport_section(
    const sdp::SessionDescription& d) const {
    const sdp::MediaSection* data = transport_section(d);
    // Without our video or a bundle group, transport comes from the data section.
    if (!video_sender_ || d.bundle_mids.empty()) {
        return data;
    }
    // The first bundled mid with a live section decides: the data section, or a video section we
    // would accept (for an offer) or that negotiates (for an answer); a bundled section that is
    // neither is passed over.
    for (const auto& mid : d.bundle_mids) {
        for (const auto& m : d.media) {
            if (m.mid != mid || m.port == 0) {
                continue;
            }
            if (&m == data) {
                return data;
            }
            bool ours = m.kind == "video" &&
                        (d.type == sdp::SdpType::Offer
                             ? answer_video_section(media_->engine, *video_sender_, m,
                                                    local_transport(sdp::Setup::Active))
                                   .has_value()
                             : negotiated_stream(media_->engine, m, false).has_value());
            if (ours) {
                return &m;
            }
        }
    }
    return data;
}

void PeerConnectionCore::negotiate_video(const sdp::SessionDescription& answer,
                                         bool answer_is_ours) {
    if (!video_sender_) {
        return;
    }
    // The first video section that negotiates sets the stream; if none does, the stream is cleared
    // and start_media sends nothing.
    for (const auto& m : answer.media) {
        if (m.kind != "video") {
            continue;
        }
        if (auto stream = negotiated_stream(media_->engine, m, answer_is_ours)) {
            video_stream_ = std::move(stream);
            return;
        }
    }
    video_stream_.reset();
}

// Keys come from the DTLS session; a stream renegotiated later restarts with the new values.
void PeerConnectionCore::start_media() {
    // Needs a sender, a negotiated stream and DTLS; otherwise it does nothing.
    if (closed_ || !video_sender_ || !video_stream_ || !dtls_) {
        return;
    }
    // SRTP is set up once; later calls reuse the session until stop_media drops it.
    if (!srtp_) {
        auto profile = dtls_->srtp_profile();
        // Each failure below only logs and returns, leaving srtp_ empty, so a later call tries
        // again.
        if (!profile || *profile != media::kSrtpProfileName) {
            VQ_WARN(kLog, "video not sent: the peer did not agree to SRTP profile {}",
                    media::kSrtpProfileName);
            return;
        }
        auto material = dtls_->export_keying_material(media::kSrtpExporterLabel,
                                                      media::kSrtpKeyingMaterialSize);
        if (!material) {
            VQ_WARN(kLog, "video not sent: {}", material.error());
            return;
        }
        auto session =
            media::SrtpSession::create(*material, dtls_->role() == dtls::DtlsRole::Client);
        if (!session) {
            VQ_WARN(kLog, "video not sent: {}", session.error());
            return;
        }
        srtp_ = std::move(*session);
    }
    // A sender that is already running is left as it is.
    if (video_sender_->sending()) {
        return;
    }
    video_sender_->start(
        *video_stream_, media_->interceptors, srtp_.get(),
        [this](std::span<const uint8_t> packet) { return agent_ && agent_->send(packet); });
    schedule_media_tick();
}

void PeerConnectionCore::schedule_media_tick() {
    if (!media_timer_) {
        media_timer_ = std::make_unique<asio::steady_timer>(strand_);
    }
    media_timer_->expires_after(kMediaTick);
    // The wait holds only a weak reference, so a pending tick does not keep the core alive; an
    // error (as after cancel), a closed core or no sender ends the chain.
    media_timer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_ || !self->video_sender_) {
            return;
        }
        self->video_sender_->tick(std::chrono::system_clock::now());
        self->schedule_media_tick();
    });
}

// Only RTCP is read: this end receives no media.
void PeerConnectionCore::on_media_packet(std::span<const uint8_t> packet) {
    // Anything that is not RTCP, or that arrives before SRTP is keyed or without a sender, is
    // dropped.
    if (!srtp_ || !video_sender_ || !media::is_rtcp(packet)) {
        return;
    }
    media_buffer_.assign(packet.begin(), packet.end());
    // Decrypted in the member buffer; only the first len bytes returned are parsed.
    auto len = srtp_->unprotect_rtcp(media_buffer_.data(), media_buffer_.size());
    if (!len) {
        VQ_DEBUG(kLog, "RTCP dropped: {}", len.error());
        return;
    }
    auto packets = media::rtcp::parse(std::span(media_buffer_.data(), *len));
    if (!packets.empty()) {
        video_sender_->handle_rtcp(packets);
    }
}

void PeerConnectionCore::stop_media() {
    // Cancelling makes a pending tick end with an error; dropping srtp_ makes a later start_media
    // key again.
    if (media_timer_) {
        media_timer_->cancel();
    }
    if (video_sender_) {
        video_sender_->stop();
    }
    srtp_.reset();
}

}  // namespace platform::rtc
