// Making the layers of a peer connection, wiring them to one another, and taking them down.
#include <random>

#include "platform/log/log.hpp"
#include "platform/rtc/peer_connection_core.hpp"

namespace platform::rtc {
namespace {

uint64_t random_session_id() {
    std::random_device rd;
    uint64_t id = (static_cast<uint64_t>(rd()) << 32) | rd();
    return id & 0x3fffffffffffffffULL;  // positive in every signed reading
}

}  // namespace

PeerConnectionCore::PeerConnectionCore(Context context, RtcConfiguration configuration)
    : runtime_(std::move(context.runtime)),
      strand_(std::move(context.strand)),
      settings_(std::move(context.settings)),
      shared_(std::move(context.shared)),
      events_(shared_->events),
      configuration_(std::move(configuration)),
      media_(std::move(context.media)) {
    identity_.id = random_session_id();
}

PeerConnectionCore::~PeerConnectionCore() {
    close();
}

Result<std::shared_ptr<PeerConnectionCore>> PeerConnectionCore::open(
    Context context, RtcConfiguration configuration) {
    std::shared_ptr<PeerConnectionCore> core(
        new PeerConnectionCore(std::move(context), std::move(configuration)));
    if (auto built = core->build(); !built) {
        core->close();
        return fail(built.error());
    }
    return core;
}

Result<void> PeerConnectionCore::build() {
    auto certificate = dtls::Certificate::generate();
    if (!certificate) {
        return fail(RtcError::operation("DTLS certificate: " + certificate.error()));
    }
    certificate_ = std::move(*certificate);
    auto fingerprint = sdp::Fingerprint::parse("sha-256 " + certificate_->fingerprint());
    if (!fingerprint) {
        return fail(
            RtcError::operation("DTLS certificate fingerprint: " + fingerprint.error().text));
    }
    local_fingerprint_ = std::move(*fingerprint);

    // Only the agent keeps the runtime: a connection that outlives its runtime's shutdown (its
    // last reference in a handler the runtime never ran) must not keep the runtime alive.
    auto agent = ice::IceAgent::create(std::move(runtime_), strand_, settings_.ice(),
                                       ice_config(configuration_), ice::Role::Controlling);
    if (!agent) {
        return fail(RtcError::operation(agent.error()));
    }
    agent_ = std::move(*agent);
    wire_agent();
    // What arrives coalesced is cut apart again by DTLS record; RTP packets carry no length, so a
    // connection that may carry video takes its datagrams one by one.
    agent_->set_receive_coalescing(!(media_ && media_->has_video()));

    auto dtls = dtls::DtlsTransport::create(
        strand_, certificate_,
        [this](std::span<const uint8_t> datagram) { agent_->send(datagram); });
    if (!dtls) {
        return fail(RtcError::operation(dtls.error()));
    }
    dtls_ = std::move(*dtls);
    // Offered only where video can be negotiated: a data-only handshake stays as it was.
    if (media_ && media_->has_video()) {
        if (auto profiles = dtls_->set_srtp_profiles(media::kSrtpProfileName); !profiles) {
            return fail(RtcError::operation(profiles.error()));
        }
    }
    dtls_->on_state([this](dtls::DtlsState s) { on_dtls_state(s); });
    dtls_->on_error([](const std::string& e) { VQ_WARN(kLog, "{}", e); });
    dtls_->on_data([this](std::span<const uint8_t> packet) {
        if (sctp_) {
            sctp_->handle_incoming(packet);
        }
    });

    auto sctp = sctp::SctpAssociation::create(
        strand_,
        [this](std::span<const uint8_t> packet) {
            // A refusal (DTLS not up, or gone) is a lost packet: SCTP retransmits.
            if (dtls_) {
                (void)dtls_->send(packet);
            }
        },
        sctp::LocalConfig{sctp::kDefaultPort, settings_.sctp_mtu()});
    if (!sctp) {
        return fail(RtcError::operation("SCTP: " + sctp.error().text));
    }
    sctp_ = std::move(*sctp);
    sctp_->on_state_change([this](sctp::AssociationState s) { on_sctp_state(s); });
    sctp_->on_data_channel(
        [this](std::shared_ptr<sctp::DataChannel> ch) { on_remote_channel(std::move(ch)); });
    return {};
}

void PeerConnectionCore::wire_agent() {
    ice::IceAgent::Handlers h;
    h.on_local_candidate = [this](const std::string& text) { on_local_candidate(text); };
    h.on_gathering_complete = [this] { events_.ice_candidate.emit(std::nullopt); };
    h.on_gathering_state = [this](ice::GatheringState s) {
        shared_->gathering.store(s);
        events_.ice_gathering_state.emit(s);
    };
    h.on_connection_state = [this](ice::ConnectionState s) { on_ice_state(s); };
    h.on_receive = [this](std::span<const uint8_t> packet) { on_receive(packet); };
    h.on_error = [](const std::string& e) { VQ_WARN(kLog, "{}", e); };
    agent_->set_handlers(std::move(h));
}

void PeerConnectionCore::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    events_.clear_all();
    shared_->signaling.store(SignalingState::Closed);
    shared_->ice.store(ice::ConnectionState::Closed);
    shared_->connection.store(PeerConnectionState::Closed);
    signaling_ = SignalingState::Closed;
    for (auto& ch : channels_) {
        ch->detach();
    }
    channels_.clear();
    stop_media();
    sctp_.reset();
    if (dtls_) {
        dtls_->close();
        dtls_.reset();
    }
    if (agent_) {
        agent_->close();
    }
}

async::Task<void> PeerConnectionCore::wait_released() const {
    if (agent_) {
        co_await agent_->wait_released();
    }
}

}  // namespace platform::rtc
