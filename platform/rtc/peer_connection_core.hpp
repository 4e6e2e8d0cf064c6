#pragma once
// The peer connection as it lives on its context (a strand): the ICE agent, the DTLS transport
// and the SCTP association wired into one another, the descriptions and the signaling state.
// Every method runs on the context; the face (PeerConnection) hops onto it.
//
// Datagrams: ICE receives -> DTLS records -> SCTP packets -> data channels, and back down, each
// hop a direct call on the context with no copy of its own.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/rtc/connection_shared.hpp"
#include "platform/rtc/description.hpp"
#include "platform/rtc/dtls/dtls_transport.hpp"
#include "platform/rtc/ice/ice_agent.hpp"
#include "platform/rtc/media/rtp_sender.hpp"
#include "platform/rtc/media/srtp_session.hpp"
#include "platform/rtc/media_setup.hpp"
#include "platform/rtc/rtc_error.hpp"
#include "platform/rtc/sctp/association.hpp"
#include "platform/rtc/signaling.hpp"
#include "platform/rtc/stats.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace platform::rtc {

// The log target of the peer connection's own records.
inline constexpr const char* kLog = "platform::rtc";

enum class DescriptionSlot : uint8_t { Effective, Current, Pending };

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
  public:
    struct Context {
        std::shared_ptr<async::Runtime> runtime;
        Strand strand;
        SettingEngine settings;
        std::shared_ptr<ConnectionShared> shared;
        // Codecs, extensions and interceptors; none (or no codecs): data channels only.
        std::shared_ptr<const MediaSetup> media = {};
    };

    // Makes the certificate, the ICE agent, the DTLS transport and the SCTP association.
    static Result<std::shared_ptr<PeerConnectionCore>> open(Context context,
                                                            RtcConfiguration configuration);
    ~PeerConnectionCore();
    PeerConnectionCore(const PeerConnectionCore&) = delete;
    PeerConnectionCore& operator=(const PeerConnectionCore&) = delete;

    Result<SessionDescriptionInit> create_offer(const OfferOptions& options);
    Result<SessionDescriptionInit> create_answer();
    Result<void> set_local_description(const SessionDescriptionInit& init);
    Result<void> set_remote_description(const SessionDescriptionInit& init);
    // The local one carries the candidates gathered so far, and the end-of-candidates mark once
    // gathering is complete.
    std::optional<SessionDescriptionInit> description(DescriptionSide side,
                                                      DescriptionSlot slot) const;
    Result<void> add_ice_candidate(const IceCandidateInit& init);
    Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                             DataChannelInit init);
    Result<void> set_configuration(RtcConfiguration configuration);
    StatsReport stats() const;
    // One video track per connection; it is offered (or answered) from the next description on.
    Result<std::shared_ptr<media::RtpSender>> add_track(
        std::shared_ptr<media::TrackLocalStaticSample> track);

    // No handler runs after it; the agent lets go of its sockets afterwards (wait_released).
    void close();
    bool closed() const { return closed_; }
    // After close: completes once the ICE layer has let go of the agent; then release_agent.
    async::Task<void> wait_released() const;
    void release_agent() { agent_.reset(); }

  private:
    explicit PeerConnectionCore(Context context, RtcConfiguration configuration);
    Result<void> build();
    void wire_agent();

    // Descriptions.
    LocalTransport local_transport(sdp::Setup setup) const;
    sdp::Setup offer_setup() const;
    Result<void> apply_remote_transport(const sdp::SessionDescription& d);
    Result<void> adopt_dtls_role(DescriptionSide side, const sdp::SessionDescription& d);
    void store(DescriptionSide side, sdp::SessionDescription d);
    void set_signaling(SignalingState next);
    const sdp::SessionDescription* effective(DescriptionSide side) const;

    // Candidates.
    void on_local_candidate(const std::string& text);
    std::vector<sdp::Candidate> announced_candidates() const;
    std::optional<sdp::Candidate> announceable(const std::string& text) const;

    // Video (core_media.cpp).
    void add_video_to_offer(sdp::SessionDescription& offer) const;
    void add_video_to_answer(sdp::SessionDescription& answer, const sdp::SessionDescription& offer,
                             sdp::Setup setup) const;
    void negotiate_video(const sdp::SessionDescription& answer, bool answer_is_ours);
    // The peer's section whose transport carries the bundle: the first of its bundle group that
    // this end takes part in (a video section only when it sends the track there).
    const sdp::MediaSection* remote_transport_section(const sdp::SessionDescription& d) const;
    void start_media();
    void on_media_packet(std::span<const uint8_t> packet);
    void schedule_media_tick();
    void stop_media();

    // Transports.
    void on_receive(std::span<const uint8_t> packet);
    void on_ice_state(ice::ConnectionState state);
    void on_dtls_state(dtls::DtlsState state);
    void on_sctp_state(sctp::AssociationState state);
    void on_remote_channel(std::shared_ptr<sctp::DataChannel> channel);
    SendBurst send_burst();
    void start_transports();
    void start_sctp();
    void update_connection_state();

    std::shared_ptr<async::Runtime> runtime_;  // until the agent takes it
    Strand strand_;
    SettingEngine settings_;
    std::shared_ptr<ConnectionShared> shared_;
    ConnectionEvents& events_;
    RtcConfiguration configuration_;

    std::shared_ptr<const dtls::Certificate> certificate_;
    sdp::Fingerprint local_fingerprint_;
    // Destroyed in reverse: SCTP first (its abort still goes out through DTLS), then DTLS.
    std::unique_ptr<ice::IceAgent> agent_;
    std::unique_ptr<dtls::DtlsTransport> dtls_;
    std::unique_ptr<sctp::SctpAssociation> sctp_;
    std::vector<std::shared_ptr<DataChannel>> channels_;

    std::shared_ptr<const MediaSetup> media_;
    std::shared_ptr<media::RtpSender> video_sender_;
    std::optional<media::StreamInfo> video_stream_;
    std::unique_ptr<media::SrtpSession> srtp_;
    std::unique_ptr<asio::steady_timer> media_timer_;
    std::vector<uint8_t> media_buffer_;

    SignalingState signaling_ = SignalingState::Stable;
    std::optional<sdp::SessionDescription> current_local_, pending_local_;
    std::optional<sdp::SessionDescription> current_remote_, pending_remote_;
    SessionIdentity identity_;
    bool ice_role_fixed_ = false;
    std::optional<dtls::DtlsRole> dtls_role_;
    bool remote_fingerprint_set_ = false;
    bool dtls_started_ = false;
    std::optional<sctp::RemoteConfig> remote_sctp_;
    bool sctp_start_posted_ = false;
    bool negotiation_needed_ = false;
    bool closed_ = false;

    ice::ConnectionState ice_state_ = ice::ConnectionState::New;
    dtls::DtlsState dtls_state_ = dtls::DtlsState::New;
    sctp::AssociationState sctp_state_ = sctp::AssociationState::New;
    PeerConnectionState connection_state_ = PeerConnectionState::New;
};

}  // namespace platform::rtc
