#pragma once
// A peer connection, shaped after the W3C RTCPeerConnection, usable from any thread and any
// task. Operations hop onto the connection's own context (a strand that drives all its layers)
// and complete there; states are readable at once.
//
// Events: one replaceable handler per kind. Each kind is delivered in order on a queue of its
// own, so a slow handler holds up neither the connection nor the other kinds; a handler may
// replace itself. close() clears every handler: nothing is delivered after it.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/task.hpp"
#include "platform/rtc/connection_shared.hpp"
#include "platform/rtc/description.hpp"
#include "platform/rtc/media/rtp_sender.hpp"
#include "platform/rtc/on_context.hpp"
#include "platform/rtc/rtc_error.hpp"
#include "platform/rtc/stats.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace platform::rtc {

class PeerConnectionCore;

class PeerConnection {
  public:
    PeerConnection(Strand strand, std::shared_ptr<ConnectionShared> shared,
                   std::shared_ptr<PeerConnectionCore> core);
    // Closes the connection when close() was not called, without waiting for its sockets.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    async::Task<Result<SessionDescriptionInit>> create_offer(OfferOptions options = {});
    async::Task<Result<SessionDescriptionInit>> create_answer();
    // Setting a description starts gathering (local) and checks (remote). The offerer writes
    // setup:actpass and is the DTLS server; the answerer writes setup:active and is the client.
    async::Task<Result<void>> set_local_description(SessionDescriptionInit description);
    async::Task<Result<void>> set_remote_description(SessionDescriptionInit description);

    // Pending, else current. The local one carries the candidates gathered so far and
    // a=end-of-candidates once gathering is complete: without trickle, wait for gathering to
    // complete and send this.
    async::Task<std::optional<SessionDescriptionInit>> local_description() const;
    async::Task<std::optional<SessionDescriptionInit>> remote_description() const;
    async::Task<std::optional<SessionDescriptionInit>> current_local_description() const;
    async::Task<std::optional<SessionDescriptionInit>> pending_local_description() const;
    async::Task<std::optional<SessionDescriptionInit>> current_remote_description() const;
    async::Task<std::optional<SessionDescriptionInit>> pending_remote_description() const;

    SignalingState signaling_state() const { return shared_->signaling.load(); }
    IceGatheringState ice_gathering_state() const { return shared_->gathering.load(); }
    IceConnectionState ice_connection_state() const { return shared_->ice.load(); }
    PeerConnectionState connection_state() const { return shared_->connection.load(); }

    // Needs the remote description. An empty candidate is the end of the peer's candidates.
    async::Task<Result<void>> add_ice_candidate(IceCandidateInit candidate);
    async::Task<Result<std::shared_ptr<DataChannel>>> create_data_channel(
        std::string label, DataChannelInit init = {});

    // Sends the track from the next offer or answer on (shaped after addTrack). The Api's media
    // engine must know its codec; one video track per connection.
    async::Task<Result<std::shared_ptr<media::RtpSender>>> add_track(
        std::shared_ptr<media::TrackLocalStaticSample> track);

    RtcConfiguration get_configuration() const { return shared_->configuration(); }
    // New ICE servers (TURN credentials among them) take effect at the next gathering: an ICE
    // restart. The bundle and RTCP-mux policies cannot change.
    async::Task<Result<void>> set_configuration(RtcConfiguration configuration);

    async::Task<StatsReport> get_stats() const;

    // Clears every handler, closes the channels, SCTP, DTLS and ICE, and completes once the ICE
    // layer has let go of the agent and its sockets.
    async::Task<void> close();

    void on_ice_candidate(std::function<void(std::optional<IceCandidate>)> handler);
    void on_ice_gathering_state_change(std::function<void(IceGatheringState)> handler);
    void on_ice_connection_state_change(std::function<void(IceConnectionState)> handler);
    void on_connection_state_change(std::function<void(PeerConnectionState)> handler);
    void on_signaling_state_change(std::function<void(SignalingState)> handler);
    // Channels the peer opened; they arrive open.
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);
    void on_negotiation_needed(std::function<void()> handler);

    // The context every layer and every data-channel handler runs on.
    const Strand& executor() const { return strand_; }

  private:
    template <class F>
    auto on_context(F fn) const {
        return run_on(strand_, std::move(fn));
    }
    async::Task<std::optional<SessionDescriptionInit>> description(int side, int slot) const;

    Strand strand_;
    std::shared_ptr<ConnectionShared> shared_;
    std::shared_ptr<PeerConnectionCore> core_;
    std::atomic<bool> close_called_{false};
};

}  // namespace platform::rtc
