/*
 * Front of a peer connection that can be called from any thread. Each operation copies the shared
 * PeerConnectionCore pointer into a function that run_on executes on the connection's strand, and
 * the returned task completes with the core's result. Handlers go straight into the events held in
 * ConnectionShared, one per kind, and each setter replaces the last. close() and the destructor
 * both clear those handlers first; close() then waits for the core to close and let go of its
 * agent, while the destructor only posts the close.
 */
#include "platform/rtc/peer_connection.hpp"

#include <asio/post.hpp>

#include "platform/rtc/peer_connection_core.hpp"

namespace platform::rtc {

PeerConnection::PeerConnection(Strand strand, std::shared_ptr<ConnectionShared> shared,
                               std::shared_ptr<PeerConnectionCore> core)
    : strand_(std::move(strand)), shared_(std::move(shared)), core_(std::move(core)) {}

// After close() there is nothing left to do. Otherwise the core is moved into the posted function,
// which keeps it alive past this object until close runs on the strand; nothing here waits for it.
PeerConnection::~PeerConnection() {
    if (close_called_.load()) {
        return;
    }
    shared_->events.clear_all();
    asio::post(strand_, [core = std::move(core_)] { core->close(); });
}

async::Task<Result<SessionDescriptionInit>> PeerConnection::create_offer(OfferOptions options) {
    // Each lambda holds its own copy of core_, so a task still queued on the strand keeps the core
    // alive.
    return on_context([core = core_, options] { return core->create_offer(options); });
}

async::Task<Result<SessionDescriptionInit>> PeerConnection::create_answer() {
    return on_context([core = core_] { return core->create_answer(); });
}

async::Task<Result<void>> PeerConnection::set_local_description(
    SessionDescriptionInit description) {
    // The lambda is not mutable, so the captured description reaches the core as a const
    // reference.
    return on_context(
        [core = core_, d = std::move(description)] { return core->set_local_description(d); });
}

async::Task<Result<void>> PeerConnection::set_remote_description(
    SessionDescriptionInit description) {
    return on_context(
        [core = core_, d = std::move(description)] { return core->set_remote_description(d); });
}

async::Task<std::optional<SessionDescriptionInit>> PeerConnection::description(int side,
                                                                               int slot) const {
    // The enums cross as ints and are cast back here; the macro below builds the six public
    // accessors on top of this.
    return on_context([core = core_, side, slot] {
        return core->description(static_cast<DescriptionSide>(side),
                                 static_cast<DescriptionSlot>(slot));
    });
}

#define VQ_RTC_DESCRIPTION(name, side, slot)                                          \
    async::Task<std::optional<SessionDescriptionInit>> PeerConnection::name() const { \
        return description(static_cast<int>(DescriptionSide::side),                   \
                           static_cast<int>(DescriptionSlot::slot));                  \
    }
VQ_RTC_DESCRIPTION(local_description, Local, Effective)
VQ_RTC_DESCRIPTION(current_local_description, Local, Current)
VQ_RTC_DESCRIPTION(pending_local_description, Local, Pending)
VQ_RTC_DESCRIPTION(remote_description, Remote, Effective)
VQ_RTC_DESCRIPTION(current_remote_description, Remote, Current)
VQ_RTC_DESCRIPTION(pending_remote_description, Remote, Pending)
#undef VQ_RTC_DESCRIPTION

async::Task<Result<void>> PeerConnection::add_ice_candidate(IceCandidateInit candidate) {
    return on_context(
        [core = core_, c = std::move(candidate)] { return core->add_ice_candidate(c); });
}

async::Task<Result<std::shared_ptr<DataChannel>>> PeerConnection::create_data_channel(
    std::string label, DataChannelInit init) {
    // mutable lets the captured label and init be moved into the core; the function runs only
    // once.
    return on_context([core = core_, label = std::move(label), init = std::move(init)]() mutable {
        return core->create_data_channel(std::move(label), std::move(init));
    });
}

async::Task<Result<std::shared_ptr<media::RtpSender>>> PeerConnection::add_track(
    std::shared_ptr<media::TrackLocalStaticSample> track) {
    return on_context([core = core_, track = std::move(track)]() mutable {
        return core->add_track(std::move(track));
    });
}

async::Task<Result<void>> PeerConnection::set_configuration(RtcConfiguration configuration) {
    return on_context([core = core_, c = std::move(configuration)]() mutable {
        return core->set_configuration(std::move(c));
    });
}

async::Task<StatsReport> PeerConnection::get_stats() const {
    return on_context([core = core_] { return core->stats(); });
}

// The steps run in order: close the core on the strand, wait until it reports the agent released,
// then release the agent on the strand. The flag is set first, so a destructor running later skips
// its own close.
async::Task<void> PeerConnection::close() {
    close_called_.store(true);
    shared_->events.clear_all();
    auto core = core_;
    auto closing = on_context([core] { core->close(); });
    co_await std::move(closing);
    auto released = core->wait_released();
    co_await std::move(released);
    auto releasing = on_context([core] { core->release_agent(); });
    co_await std::move(releasing);
}

// Each setter replaces its kind's single handler; clear_all in close() or the destructor removes
// them all.
void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidate>)> handler) {
    shared_->events.ice_candidate.set(std::move(handler));
}
void PeerConnection::on_ice_gathering_state_change(std::function<void(IceGatheringState)> handler) {
    shared_->events.ice_gathering_state.set(std::move(handler));
}
void PeerConnection::on_ice_connection_state_change(
    std::function<void(IceConnectionState)> handler) {
    shared_->events.ice_connection_state.set(std::move(handler));
}
void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> handler) {
    shared_->events.connection_state.set(std::move(handler));
}
void PeerConnection::on_signaling_state_change(std::function<void(SignalingState)> handler) {
    shared_->events.signaling_state.set(std::move(handler));
}
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
    shared_->events.data_channel.set(std::move(handler));
}
void PeerConnection::on_negotiation_needed(std::function<void()> handler) {
    shared_->events.negotiation_needed.set(std::move(handler));
}

}  // namespace platform::rtc
