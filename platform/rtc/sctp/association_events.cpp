// The association's notifications: state changes, stream resets, abandoned partial deliveries.
#include <variant>

#include "platform/log/log.hpp"
#include "platform/rtc/sctp/association_core.hpp"
#include "platform/rtc/sctp/log_target.hpp"
#include "platform/rtc/sctp/notification.hpp"

namespace platform::rtc::sctp::detail {

// Turns the library's notifications into changes of association and channel state.
// handle_notification parses the bytes and dispatches on their kind: association changes go to
// handle_assoc_change, which connects or terminates the association, and stream resets go to
// handle_stream_reset, which moves channels toward closed and then flushes the requested resets.
// An aborted partial delivery drops that stream's reassembly, a successful stream change updates
// the stream counts, and the rest is only logged. Bytes that do not parse are ignored.
void AssociationCore::handle_notification(std::span<const uint8_t> data) {
    const auto note = read_notification(data);
    if (!note) {
        return;
    }
    if (const auto* ac = std::get_if<AssocChangeNote>(&*note)) {
        handle_assoc_change(*ac);
    } else if (const auto* reset = std::get_if<StreamResetNote>(&*note)) {
        handle_stream_reset(*reset);
    } else if (const auto* pd = std::get_if<PartialDeliveryAbortedNote>(&*note)) {
        reassembly_.abandon(pd->stream);
    } else if (const auto* sc = std::get_if<StreamChangeNote>(&*note)) {
        // A denied or failed stream change keeps the old counts; only a successful one replaces
        // both.
        if ((sc->flags & (SCTP_STREAM_CHANGE_DENIED | SCTP_STREAM_CHANGE_FAILED)) == 0) {
            inbound_streams_ = sc->inbound_streams;
            outbound_streams_ = sc->outbound_streams;
        }
    } else if (const auto* re = std::get_if<RemoteErrorNote>(&*note)) {
        VQ_WARN(kLog, "SCTP peer reported an error (cause {})", re->cause);
    } else if (std::holds_alternative<ShutdownNote>(*note)) {
        VQ_DEBUG(kLog, "SCTP peer is shutting the association down");
    }
}

void AssociationCore::handle_assoc_change(const AssocChangeNote& ac) {
    switch (ac.state) {
        case SCTP_COMM_UP:
            on_connected(ac.outbound_streams, ac.inbound_streams);
            break;
        case SCTP_COMM_LOST:
            // Without the peer's ABORT the association timed out.
            on_terminated(ac.abort_included ? AssociationState::Closed : AssociationState::Failed);
            break;
        case SCTP_SHUTDOWN_COMP:
            on_terminated(AssociationState::Closed);
            break;
        case SCTP_CANT_STR_ASSOC:
            on_terminated(AssociationState::Failed);
            break;
        case SCTP_RESTART:
            VQ_WARN(kLog, "SCTP peer restarted the association");
            break;
        default:
            break;
    }
}

void AssociationCore::on_connected(uint16_t outbound_streams, uint16_t inbound_streams) {
    outbound_streams_ = outbound_streams;
    inbound_streams_ = inbound_streams;
    // Connected is set and reported first, so the handlers that announcing channels may run
    // already see it.
    set_state(AssociationState::Connected, Dispatch::Now);
    // Copied first, so the loop does not walk channels_ while announce_local_channel runs, which
    // may change it.
    std::vector<std::shared_ptr<DataChannel>> waiting;
    for (auto& [id, ch] : channels_) {
        // Only channels with an id that are still Connecting; open or closing ones are left alone.
        if (ch->ready_state() == ReadyState::Connecting) {
            waiting.push_back(ch);
        }
    }
    for (auto& ch : waiting) {
        announce_local_channel(ch, Dispatch::Now);
    }
}

void AssociationCore::on_terminated(AssociationState s) {
    // Terminal states are final: a later COMM_LOST or SHUTDOWN_COMP changes nothing and reports
    // nothing.
    if (state_ == AssociationState::Closed || state_ == AssociationState::Failed) {
        return;
    }
    // Queued messages and requested resets are dropped, since nothing more can be sent.
    send_path_.clear();
    pending_resets_.clear();
    std::vector<std::shared_ptr<DataChannel>> channels;
    for (auto& [id, ch] : channels_) {
        channels.push_back(ch);
    }
    // Channels still waiting for an id close too, after the numbered ones in id order.
    channels.insert(channels.end(), unassigned_.begin(), unassigned_.end());
    state_ = s;  // before the channels' events, so their handlers see it
    for (auto& ch : channels) {
        finish_close(ch, Dispatch::Now);
    }
    // The association's own state event comes last, after every channel's close.
    on_state_change.invoke(s);
}

void AssociationCore::handle_stream_reset(const StreamResetNote& reset) {
    std::vector<std::shared_ptr<DataChannel>> affected;
    // An empty stream list means every stream, but only channels with an id can match.
    if (reset.streams.empty()) {  // every stream
        for (auto& [id, ch] : channels_) {
            affected.push_back(ch);
        }
    }
    for (const uint16_t stream : reset.streams) {
        if (auto ch = find(stream)) {
            affected.push_back(std::move(ch));
        }
    }

    const uint16_t flags = reset.flags;
    // On a refusal, only a refused outgoing reset closes the channel; a refused incoming one is
    // ignored.
    bool refused = (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
    for (auto& ch : affected) {
        if (refused) {
            if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
                VQ_WARN(kLog, "SCTP peer refused to reset stream {}: closing channel '{}' anyway",
                        ch->id().value_or(0), ch->label());
                finish_close(ch, Dispatch::Now);
            }
            continue;
        }
        if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
            ch->incoming_reset_ = true;
            if (!ch->reset_requested_ && !ch->reset_after_drain_) {
                // The peer closed the channel: close our side too, after what is queued.
                ch->set_state(ReadyState::Closing);
                // With messages still queued, our reset waits for them to drain: a queued_ of 3
                // defers it, and 0 requests it now.
                if (ch->queued_ > 0) {
                    ch->reset_after_drain_ = true;
                } else {
                    request_reset(*ch);
                }
            }
        }
        if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
            ch->outgoing_reset_ = true;
        }
        // Runs for every affected channel, whether or not a flag was set above.
        maybe_finish_close(ch);
    }
    // Called once after the loop, so resets requested for several channels go out together.
    flush_resets();
}

}  // namespace platform::rtc::sctp::detail
