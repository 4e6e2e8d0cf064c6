// Offers and answers: the signalling-state checks, the local description, and in non-trickle
// mode the wait until every local candidate is in it.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/rtc/sdp/session_description.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::rtc::IceGatheringState;
using platform::rtc::SessionDescriptionInit;
using platform::rtc::SignalingState;
using platform::rtc::sdp::SdpType;

using GatheringSignal = platform::async::OneshotSender<bool>;

// Shared by the gathering handler and gather_then_describe, so a fire from the stack's thread and
// one from the coroutine can race. The mutex makes the first fire take the sender and send true;
// any later fire finds it empty and does nothing.
struct GatheringSlot {
    std::mutex mu;
    std::optional<GatheringSignal> sender;

    void fire() {
        std::lock_guard lock(mu);
        if (sender) {
            // A receiver that gave up already is no error.
            (void)sender->send(true);
            sender.reset();
        }
    }
};

// The stack parses the text when it builds the description; an unreadable text is refused here.
tl::expected<SessionDescriptionInit, std::string> build_description(SdpType type,
                                                                    const std::string& sdp) {
    // The parse only checks the text: on success the description carries the original text and
    // type, not the parsed form.
    auto parsed = platform::rtc::sdp::SessionDescription::parse(type, sdp);
    if (!parsed) {
        return tl::make_unexpected(parsed.error().text);
    }
    return SessionDescriptionInit{type, sdp};
}

// The handler holds the peer connection only weakly, since the handler itself is stored in that
// connection. On Complete it fires the slot and then puts a handler that does nothing in its
// place, so later gathering states are neither logged nor fired.
void install_gathering_handler(const std::shared_ptr<platform::rtc::PeerConnection>& pc,
                               std::string tube_id, std::string kind,
                               std::shared_ptr<GatheringSlot> slot) {
    std::weak_ptr<platform::rtc::PeerConnection> weak = pc;
    pc->on_ice_gathering_state_change([weak, tube_id = std::move(tube_id), kind = std::move(kind),
                                       slot = std::move(slot)](IceGatheringState state) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "ICE gathering state changed (non-trickle {}) (tube_id: {}, new_state: {}, "
                 "conversation_id: -)",
                 kind, tube_id, gathering_state_name(state));
        // States before Complete are only logged.
        if (state != IceGatheringState::Complete) {
            return;
        }
        slot->fire();
        if (auto pc = weak.lock()) {
            pc->on_ice_gathering_state_change([](IceGatheringState) {});
        }
    });
}

// Sets the created description locally, waits until gathering completes or the resource manager's
// timeout passes, then reads the stack's local description again, since that copy now holds the
// gathered candidates. An offer is returned as it is; an answer also gets the max-message-size
// rewrite.
platform::async::Task<tl::expected<std::string, std::string>> gather_then_describe(
    const WebRtcPeerConnection& pc, SdpType type, std::string kind, std::string sdp) {
    auto conversation = conversation_or_dash(pc.conversation_id);
    VQ_DEBUG(kWebrtcCoreTarget,
             "Non-trickle ICE: gathering candidates before returning {} (tube_id: {}, "
             "conversation_id: {})",
             kind, pc.tube_id, conversation);
    // An unreadable text fails here, before any handler is installed or anything is set on the
    // stack.
    auto description = build_description(type, sdp);
    if (!description) {
        co_return tl::make_unexpected(
            fmt::format("Failed to create RTCSessionDescription for initial {}: {}", kind,
                        description.error()));
    }
    // The handler is in place before gathering starts, and the state is read once more after the
    // local description is set: a gathering that completes at once is not missed.
    auto [tx, rx] = platform::async::oneshot<bool>();
    auto slot = std::make_shared<GatheringSlot>();
    slot->sender.emplace(std::move(tx));
    install_gathering_handler(pc.peer_connection, pc.tube_id, kind, slot);
    auto setting = pc.peer_connection->set_local_description(std::move(*description));
    auto set = co_await std::move(setting);
    if (!set) {
        co_return tl::make_unexpected(
            fmt::format("Failed to set initial local description for {} (non-trickle): {}", kind,
                        set.error().message));
    }
    if (pc.peer_connection->ice_gathering_state() == IceGatheringState::Complete) {
        // If the handler fired as well, whichever fire comes second finds the sender gone.
        slot->fire();
    }
    auto limit = resource_manager().get_limits().ice_gather_timeout_seconds;
    VQ_DEBUG(kWebrtcCoreTarget,
             "Waiting for ICE gathering with timeout {} (tube_id: {}, conversation_id: {})",
             limit.to_string(), pc.tube_id, conversation);
    auto receiving = rx.recv();
    auto waiting = platform::async::timeout(limit, std::move(receiving));
    auto waited = co_await std::move(waiting);
    // Drops this coroutine's share of the slot; the handler may still hold its own.
    slot.reset();
    // An empty result means the timeout ran out before anything arrived.
    if (!waited) {
        co_return tl::make_unexpected(fmt::format("ICE gathering timeout for {}", kind));
    }
    // The sender only ever sends true, so a falsy receive means it went away without sending,
    // which is reported as a cancellation.
    if (!*waited) {
        co_return tl::make_unexpected(fmt::format("ICE gathering was cancelled for {}", kind));
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "ICE gathering complete for non-trickle {} (tube_id: {}, conversation_id: {})", kind,
             pc.tube_id, conversation);
    // Read after gathering: the text from create_offer or create_answer has no candidates, while
    // the stack's current description does.
    auto local = co_await pc.peer_connection->local_description();
    if (!local) {
        co_return tl::make_unexpected(
            fmt::format("Failed to get local description after gathering for {}", kind));
    }
    // In non-trickle mode only answers are rewritten; the trickle path below rewrites offers and
    // answers alike.
    if (type == SdpType::Offer) {
        co_return std::move(local->sdp);
    }
    auto patching = patch_max_message_size(pc, std::move(local->sdp));
    co_return co_await std::move(patching);
}

}  // namespace

// Returns the SDP text for the peer, or an error text. Checks run in order: a missing connection,
// a close under way, then the signalling state. A repeated offer in non-trickle mode reuses the
// one already set. Otherwise the offer or answer is created, and it is then either gathered in
// full (non-trickle) or set at once and returned without candidates (trickle).
platform::async::Task<tl::expected<std::string, std::string>> create_session_description(
    std::shared_ptr<const WebRtcPeerConnection> slot, bool is_offer) {
    if (!slot) {
        co_return tl::make_unexpected(std::string("No peer connection available"));
    }
    const WebRtcPeerConnection& pc = *slot;
    if (pc.is_closing->load()) {
        co_return tl::make_unexpected(std::string("Connection is closing"));
    }
    std::string kind = is_offer ? "offer" : "answer";
    auto conversation = conversation_or_dash(pc.conversation_id);
    auto state = pc.peer_connection->signaling_state();
    VQ_DEBUG(
        kWebrtcCoreTarget,
        "Current signaling state before create_{} (tube_id: {}, state: {}, conversation_id: {})",
        kind, pc.tube_id, signaling_state_name(state), conversation);
    // An answer needs a remote offer; for example, in Stable this fails before the stack is asked
    // for anything.
    if (!is_offer && state != SignalingState::HaveRemoteOffer) {
        co_return tl::make_unexpected(
            fmt::format("Cannot create answer when in state {} - must have remote offer",
                        signaling_state_name(state)));
    }
    // A second offer request in non-trickle mode returns the offer already set, with its gathered
    // candidates, instead of creating a new one; with trickle ICE the same request is an error.
    if (is_offer && state == SignalingState::HaveLocalOffer) {
        if (pc.trickle_ice) {
            co_return tl::make_unexpected(
                std::string("Cannot create offer when already have local offer (trickle ICE)"));
        }
        auto local = co_await pc.peer_connection->local_description();
        if (!local) {
            co_return tl::make_unexpected(std::string(
                "Cannot create offer: already have local offer but failed to retrieve it "
                "(non-trickle)"));
        }
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Already have local offer and non-trickle, returning existing SDP (tube_id: {}, "
                 "conversation_id: {})",
                 pc.tube_id, conversation);
        co_return std::move(local->sdp);
    }
    auto creating =
        is_offer ? pc.peer_connection->create_offer() : pc.peer_connection->create_answer();
    auto created = co_await std::move(creating);
    if (!created) {
        co_return tl::make_unexpected(
            fmt::format("Failed to create initial {}: {}", kind, created.error().message));
    }
    SdpType type = is_offer ? SdpType::Offer : SdpType::Answer;
    std::string text = std::move(created->sdp);
    // kind and text are moved out here and are not used again on this path.
    if (!pc.trickle_ice) {
        auto gathering = gather_then_describe(pc, type, std::move(kind), std::move(text));
        co_return co_await std::move(gathering);
    }
    // The full SDP is logged only in verbose mode.
    if (verbose_enabled()) {
        VQ_DEBUG(kWebrtcCoreTarget, "Initial {} SDP (tube_id: {}, sdp: {}, conversation_id: {})",
                 kind, pc.tube_id, text, conversation);
    }
    auto description = build_description(type, text);
    if (!description) {
        co_return tl::make_unexpected(
            fmt::format("Failed to create RTCSessionDescription for trickle {}: {}", kind,
                        description.error()));
    }
    auto setting = pc.peer_connection->set_local_description(std::move(*description));
    auto set = co_await std::move(setting);
    if (!set) {
        co_return tl::make_unexpected(
            fmt::format("Failed to set local description: {}", set.error().message));
    }
    // In trickle mode the peer gets the created text, not the stack's copy, rewritten; candidates
    // follow separately as they are gathered.
    auto patching = patch_max_message_size(pc, std::move(text));
    co_return co_await std::move(patching);
}

}  // namespace velmora_qor_webrtc
