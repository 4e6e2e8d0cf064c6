// The association's notifications: state changes, stream resets, abandoned partial deliveries.
#include <cstddef>
#include <cstring>

#include "platform/log/log.hpp"
#include "platform/rtc/sctp/association_core.hpp"
#include "platform/rtc/sctp/log_target.hpp"

namespace platform::rtc::sctp::detail {

namespace {

// Notifications arrive as bytes in buffers of any alignment: copy the fixed part out.
template <class T>
T read_fixed(std::span<const uint8_t> data) {
    T value{};
    std::memcpy(&value, data.data(), std::min(sizeof(T), data.size()));
    return value;
}

}  // namespace

void AssociationCore::handle_notification(std::span<const uint8_t> data) {
    if (data.size() < sizeof(sctp_notification::sctp_tlv)) {
        return;
    }
    auto header = read_fixed<sctp_notification::sctp_tlv>(data);
    switch (header.sn_type) {
        case SCTP_ASSOC_CHANGE:
            handle_assoc_change(data);
            break;
        case SCTP_STREAM_RESET_EVENT:
            handle_stream_reset(data);
            break;
        case SCTP_PARTIAL_DELIVERY_EVENT: {
            auto pd = read_fixed<sctp_pdapi_event>(data);
            if (pd.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
                reassembly_.abandon(static_cast<uint16_t>(pd.pdapi_stream));
            }
            break;
        }
        case SCTP_STREAM_CHANGE_EVENT: {
            auto sc = read_fixed<sctp_stream_change_event>(data);
            if ((sc.strchange_flags & (SCTP_STREAM_CHANGE_DENIED | SCTP_STREAM_CHANGE_FAILED)) ==
                0) {
                inbound_streams_ = sc.strchange_instrms;
                outbound_streams_ = sc.strchange_outstrms;
            }
            break;
        }
        case SCTP_REMOTE_ERROR: {
            auto re = read_fixed<sctp_remote_error>(data);
            VQ_WARN(kLog, "SCTP peer reported an error (cause {})", re.sre_error);
            break;
        }
        case SCTP_SHUTDOWN_EVENT:
            VQ_DEBUG(kLog, "SCTP peer is shutting the association down");
            break;
        default:
            break;
    }
}

void AssociationCore::handle_assoc_change(std::span<const uint8_t> data) {
    auto ac = read_fixed<sctp_assoc_change>(data);
    switch (ac.sac_state) {
        case SCTP_COMM_UP:
            on_connected(ac.sac_outbound_streams, ac.sac_inbound_streams);
            break;
        case SCTP_COMM_LOST:
            // An ABORT from the peer travels with the notification: the peer closed on purpose.
            // Without one the association timed out.
            on_terminated(ac.sac_length > sizeof(sctp_assoc_change) ? AssociationState::Closed
                                                                    : AssociationState::Failed);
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
    set_state(AssociationState::Connected, Dispatch::Now);
    std::vector<std::shared_ptr<DataChannel>> waiting;
    for (auto& [id, ch] : channels_) {
        if (ch->ready_state() == ReadyState::Connecting) {
            waiting.push_back(ch);
        }
    }
    for (auto& ch : waiting) {
        announce_local_channel(ch, Dispatch::Now);
    }
}

void AssociationCore::on_terminated(AssociationState s) {
    if (state_ == AssociationState::Closed || state_ == AssociationState::Failed) {
        return;
    }
    send_path_.clear();
    pending_resets_.clear();
    std::vector<std::shared_ptr<DataChannel>> channels;
    for (auto& [id, ch] : channels_) {
        channels.push_back(ch);
    }
    channels.insert(channels.end(), unassigned_.begin(), unassigned_.end());
    state_ = s;  // before the channels' events, so their handlers see it
    for (auto& ch : channels) {
        finish_close(ch, Dispatch::Now);
    }
    on_state_change.invoke(s);
}

void AssociationCore::handle_stream_reset(std::span<const uint8_t> data) {
    auto ev = read_fixed<sctp_stream_reset_event>(data);
    constexpr size_t kListAt = offsetof(sctp_stream_reset_event, strreset_stream_list);
    size_t length = std::min<size_t>(ev.strreset_length, data.size());
    size_t count = length > kListAt ? (length - kListAt) / sizeof(uint16_t) : 0;

    std::vector<std::shared_ptr<DataChannel>> affected;
    if (count == 0) {  // every stream
        for (auto& [id, ch] : channels_) {
            affected.push_back(ch);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        uint16_t stream;
        std::memcpy(&stream, data.data() + kListAt + i * sizeof stream, sizeof stream);
        if (auto ch = find(stream)) {
            affected.push_back(std::move(ch));
        }
    }

    uint16_t flags = ev.strreset_flags;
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
        maybe_finish_close(ch);
    }
    flush_resets();
}

}  // namespace platform::rtc::sctp::detail
