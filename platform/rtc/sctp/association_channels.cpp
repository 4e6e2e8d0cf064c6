// Data channels on the association: ids, the establishment protocol, messages, close by reset.
#include <cerrno>

#include <asio/post.hpp>

#include "platform/log/log.hpp"
#include "platform/rtc/sctp/association_core.hpp"
#include "platform/rtc/sctp/log_target.hpp"
#include "platform/rtc/sctp/ppid.hpp"

namespace platform::rtc::sctp::detail {

namespace {

// The longest label or protocol a DATA_CHANNEL_OPEN can carry, since their lengths travel as
// 16-bit fields; create_data_channel checks both against it.
constexpr size_t kMaxDcepText = 65535;

// Closed and Failed are both terminal; no new channel may start on either.
bool is_over(AssociationState s) {
    return s == AssociationState::Closed || s == AssociationState::Failed;
}

DataChannelOptions options_from(const dcep::Open& open) {
    DataChannelOptions o;
    o.ordered = open.ordered;
    o.protocol = open.protocol;
    if (open.reliability == dcep::Reliability::MaxRetransmits) {
        // The option is 16-bit, so a larger parameter is clamped: 70000 retransmits from the peer
        // becomes 65535.
        o.max_retransmits =
            static_cast<uint16_t>(std::min<uint32_t>(open.reliability_parameter, UINT16_MAX));
    } else if (open.reliability == dcep::Reliability::MaxLifetime) {
        o.max_packet_life_time = open.reliability_parameter;
    }
    return o;
}

// The inverse of options_from for our own channels. At most one reliability limit is set, because
// create_data_channel rejects both together; with neither set, the reliability is left at its
// default.
dcep::Open open_from(const DataChannel& ch) {
    dcep::Open open;
    open.ordered = ch.ordered();
    open.label = ch.label();
    open.protocol = ch.protocol();
    if (auto r = ch.max_retransmits()) {
        open.reliability = dcep::Reliability::MaxRetransmits;
        open.reliability_parameter = *r;
    } else if (auto t = ch.max_packet_life_time()) {
        open.reliability = dcep::Reliability::MaxLifetime;
        open.reliability_parameter = *t;
    }
    return open;
}

}  // namespace

tl::expected<std::shared_ptr<DataChannel>, Error> AssociationCore::create_data_channel(
    std::string label, DataChannelOptions options) {
    if (shut_ || is_over(state_)) {
        return tl::make_unexpected(Error{ErrorCode::NotOpen, "the SCTP association is closed"});
    }
    if (options.max_retransmits && options.max_packet_life_time) {
        return tl::make_unexpected(
            Error::invalid("max_retransmits and max_packet_life_time exclude each other"));
    }
    if (label.size() > kMaxDcepText || options.protocol.size() > kMaxDcepText) {
        return tl::make_unexpected(Error::invalid("label and protocol are limited to 65535 bytes"));
    }
    // Negotiated channels bring their own id. Others take one now if start() has fixed the role,
    // and otherwise wait in unassigned_ until assign_ids runs at start.
    std::optional<uint16_t> id;
    if (options.negotiated) {
        // An id must lie below the stream limit: with limit 512, id 511 passes and id 512 is
        // refused.
        if (!options.id || *options.id >= stream_limit()) {
            return tl::make_unexpected(Error::invalid(
                fmt::format("a negotiated channel needs an id below {}", stream_limit())));
        }
        if (channels_.count(*options.id) != 0) {
            return tl::make_unexpected(Error::id_in_use(*options.id));
        }
        id = options.id;
    } else if (role_) {
        id = allocate_id();
        if (!id) {
            return tl::make_unexpected(Error::no_stream());
        }
    }
    auto ch = std::make_shared<DataChannel>(DataChannel::Passkey{}, weak_from_this(),
                                            std::move(label), std::move(options));
    ch->id_ = id;
    if (id) {
        channels_[*id] = ch;
    } else {
        unassigned_.push_back(ch);
    }
    // Only an established association can carry the open message now. Channels made earlier are
    // announced when it connects, and their open event is posted so it runs after this returns.
    if (state_ == AssociationState::Connected) {
        announce_local_channel(ch, Dispatch::Posted);
    }
    return ch;
}

// Usable streams are those both directions have: 1024 outbound and 512 inbound give ids 0 to 511.
uint16_t AssociationCore::stream_limit() const {
    return std::min(outbound_streams_, inbound_streams_);
}

std::optional<uint16_t> AssociationCore::allocate_id() const {
    // Client ids are even and server ids odd, so the two ends never pick the same stream. With
    // limit 512, a client tries 0, 2, …, 510 and takes the first one free. The counter is 32-bit,
    // so adding 2 near 65535 cannot wrap.
    uint16_t first = role_ == Role::Client ? 0 : 1;
    for (uint32_t id = first; id < stream_limit(); id += 2) {
        if (channels_.count(static_cast<uint16_t>(id)) == 0) {
            return static_cast<uint16_t>(id);
        }
    }
    return std::nullopt;
}

void AssociationCore::assign_ids() {
    // The moved-from vector is cleared so it is surely empty before channels that find no id are
    // put back.
    auto waiting = std::move(unassigned_);
    unassigned_.clear();
    for (auto& ch : waiting) {
        auto id = allocate_id();
        if (!id) {
            // Put back only so that finish_close, inside fail_channel, finds and removes it there;
            // the channel ends closed with an error posted.
            unassigned_.push_back(ch);
            fail_channel(ch, Error::no_stream(), Dispatch::Posted);
            continue;
        }
        ch->id_ = id;
        channels_[*id] = ch;
    }
}

void AssociationCore::announce_local_channel(const std::shared_ptr<DataChannel>& ch,
                                             Dispatch dispatch) {
    // Expects the channel to have an id. An id at or above the current limit has no stream, so the
    // channel fails rather than opens.
    if (*ch->id_ >= stream_limit()) {
        fail_channel(ch, Error::no_stream(), dispatch);
        return;
    }
    if (ch->negotiated()) {
        open_channel(ch, dispatch);
        return;
    }
    auto message = dcep::encode_open(open_from(*ch));  // lengths were checked at creation
    // Set before sending so that an ACK, or data that arrives ahead of one, opens the channel in
    // handle_dcep or handle_message.
    ch->awaiting_ack_ = true;
    if (auto sent = send_control(ch, *message); !sent) {
        fail_channel(ch, sent.error(), dispatch);
    }
}

void AssociationCore::open_channel(const std::shared_ptr<DataChannel>& ch, Dispatch dispatch) {
    // Clears the ACK wait so a late ACK or further data does not open the channel twice.
    ch->awaiting_ack_ = false;
    ch->set_state(ReadyState::Open);
    dispatch_event(dispatch, [ch] { ch->deliver_open(); });
}

void AssociationCore::fail_channel(const std::shared_ptr<DataChannel>& ch, const Error& error,
                                   Dispatch dispatch) {
    VQ_WARN(kLog, "data channel '{}' failed: {}", ch->label(), error.text);
    // The error event comes before the close event under the same dispatch, so handlers see the
    // error and then the close.
    dispatch_event(dispatch, [ch, error] { ch->error_.invoke(error); });
    finish_close(ch, dispatch);
}

void AssociationCore::dispatch_event(Dispatch dispatch, std::function<void()> event) {
    // Now runs the event inside the current call; Posted runs it on the executor after the caller
    // returns; None drops it.
    if (dispatch == Dispatch::Now) {
        event();
    } else if (dispatch == Dispatch::Posted) {
        asio::post(executor_, std::move(event));
    }
}

std::shared_ptr<DataChannel> AssociationCore::find(uint16_t stream) const {
    auto it = channels_.find(stream);
    return it == channels_.end() ? nullptr : it->second;
}

tl::expected<void, Error> AssociationCore::send_control(const std::shared_ptr<DataChannel>& ch,
                                                        std::span<const uint8_t> message) {
    SendPath::Message m;
    m.ppid = ppid::kDcep;
    m.wire = message;
    // Marks the message as control; the channel's sending statistics are not shown to count it as
    // a user message.
    m.control = true;
    OwnCall own(key_, this);
    return send_path_.send(ch, m);
}

tl::expected<void, Error> AssociationCore::send_user_message(DataChannel& ch, bool binary,
                                                             std::span<const uint8_t> data,
                                                             const bytes::Bytes* owned) {
    // Sending needs an association that is connected and a channel that is open; anything else is
    // refused at once rather than queued.
    if (shut_ || state_ != AssociationState::Connected || ch.ready_state() != ReadyState::Open) {
        return tl::make_unexpected(Error::not_open());
    }
    if (data.size() > max_message_size()) {
        return tl::make_unexpected(Error::too_large(data.size(), max_message_size()));
    }
    // SCTP has no empty messages: the empty-message PPIDs carry one byte the receiver ignores.
    static constexpr uint8_t kFiller[1] = {0};
    SendPath::Message m;
    m.ppid = ppid::for_message(binary, data.empty());
    // Example: an empty binary message goes out as one filler byte under the empty-binary PPID,
    // with counted 0 and no owned buffer, so statistics still see zero bytes.
    m.wire = data.empty() ? std::span<const uint8_t>(kFiller) : data;
    m.owned = data.empty() ? nullptr : owned;
    m.counted = data.size();
    tl::expected<void, Error> sent;
    {
        OwnCall own(key_, this);
        sent = send_path_.send(ch.shared_from_this(), m);
    }
    // The library may have queued received data or freed send space during the send; a posted
    // service picks it up instead of running handlers inside this call.
    if (library_work_pending()) {
        schedule_service();
    }
    return sent;
}

bool AssociationCore::library_work_pending() {
    // The space flag is checked first without the lock; the inbox needs inbox_mu_ because usrsctp
    // threads push into it.
    if (space_pending_.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard lock(inbox_mu_);
    return !inbox_.empty();
}

void AssociationCore::handle_message(uint16_t stream, uint32_t ppid, bytes::Bytes data) {
    // DCEP messages are control traffic: they never reach the channel's message handler or its
    // counters.
    if (ppid == ppid::kDcep) {
        handle_dcep(stream, data.span());
        return;
    }
    if (!ppid::is_user_message(ppid)) {
        VQ_DEBUG(kLog, "dropped a message with PPID {} on stream {}", ppid, stream);
        return;
    }
    auto ch = find(stream);
    if (!ch) {
        VQ_DEBUG(kLog, "dropped a message on stream {}, which has no channel", stream);
        return;
    }
    if (ch->awaiting_ack_) {
        // The peer answers on the same stream: data before the ACK means the ACK was lost
        // from view, and the channel is open.
        open_channel(ch, Dispatch::Now);
    }
    // A channel that is closing or closed drops incoming data silently.
    if (ch->ready_state() != ReadyState::Open) {
        return;
    }
    // Empty-message PPIDs carry one filler byte, which is thrown away here so the handler sees
    // zero bytes.
    Message message{ppid::is_binary(ppid), ppid::is_empty(ppid) ? bytes::Bytes{} : std::move(data)};
    ch->stats_.messages_received += 1;
    ch->stats_.bytes_received += message.data.size();
    ch->message_.invoke(message);
}

void AssociationCore::handle_dcep(uint16_t stream, std::span<const uint8_t> data) {
    auto message = dcep::decode(data);
    if (!message) {
        VQ_WARN(kLog, "ignored a malformed DCEP message on stream {}", stream);
        return;
    }
    // An ACK for a stream that is not waiting for one, or that has no channel, is ignored.
    if (std::holds_alternative<dcep::Ack>(*message)) {
        auto ch = find(stream);
        if (ch && ch->awaiting_ack_) {
            open_channel(ch, Dispatch::Now);
        }
        return;
    }
    handle_open_request(stream, std::get<dcep::Open>(std::move(*message)));
}

void AssociationCore::handle_open_request(uint16_t stream, dcep::Open open) {
    // A stream already in use, whether by our channel or an earlier open, keeps its channel; the
    // duplicate request is dropped.
    if (find(stream)) {
        VQ_WARN(kLog, "ignored DATA_CHANNEL_OPEN for stream {}, which is in use", stream);
        return;
    }
    auto ch = std::make_shared<DataChannel>(DataChannel::Passkey{}, weak_from_this(),
                                            std::move(open.label), options_from(open));
    ch->id_ = stream;
    // Peer-opened channels are open at once; the handler only sees open channels.
    ch->set_state(ReadyState::Open);
    channels_[stream] = ch;
    // The ACK goes first, so that it precedes on the stream whatever the handler sends.
    if (auto sent = send_control(ch, dcep::encode_ack()); !sent) {
        // A failed ACK is only logged; the channel stays open and is still delivered.
        VQ_WARN(kLog, "DATA_CHANNEL_ACK for stream {} not sent: {}", stream, sent.error().text);
    }
    on_data_channel.invoke(ch);
}

void AssociationCore::close_channel(DataChannel& channel) {
    auto state = channel.ready_state();
    // Repeated close calls are no-ops once closing has begun.
    if (state == ReadyState::Closing || state == ReadyState::Closed) {
        return;
    }
    auto ch = channel.shared_from_this();
    ch->set_state(ReadyState::Closing);
    // Without a connected association or an id there is no stream to reset, so the close completes
    // by post.
    if (shut_ || state_ != AssociationState::Connected || !ch->id_) {
        finish_close(ch, Dispatch::Posted);  // no stream carries it yet
        return;
    }
    // Messages are still queued: the reset waits until the send path reports this channel drained,
    // and handle_send_outcome then requests it.
    if (ch->queued_ > 0) {
        ch->reset_after_drain_ = true;
        return;
    }
    request_reset(*ch);
    flush_resets();
}

void AssociationCore::request_reset(DataChannel& ch) {
    // reset_requested_ keeps handle_send_outcome from queueing the same stream twice.
    ch.reset_requested_ = true;
    pending_resets_.push_back(*ch.id_);
}

void AssociationCore::flush_resets() {
    // Resets wait in pending_resets_ until the association is connected, and are batched into one
    // socket call.
    if (pending_resets_.empty() || shut_ || state_ != AssociationState::Connected) {
        return;
    }
    int e;
    {
        OwnCall own(key_, this);
        e = socket_.reset_outgoing(pending_resets_);
    }
    if (e == 0) {
        pending_resets_.clear();
        return;
    }
    if (e == EBUSY || e == EALREADY || e == EAGAIN || e == EINPROGRESS) {
        return;  // one is outstanding; its completion event retries these
    }
    VQ_WARN(kLog, "SCTP stream reset failed: {}", Error::transport("stream reset", e).text);
    // On any other error the streams cannot be reset; their channels are closed locally with the
    // close posted.
    auto streams = std::move(pending_resets_);
    pending_resets_.clear();
    for (uint16_t stream : streams) {
        if (auto ch = find(stream)) {
            finish_close(ch, Dispatch::Posted);
        }
    }
}

void AssociationCore::maybe_finish_close(const std::shared_ptr<DataChannel>& ch) {
    // A channel is closed only when both directions of its stream have been reset.
    if (ch->incoming_reset_ && ch->outgoing_reset_) {
        finish_close(ch, Dispatch::Now);
    }
}

void AssociationCore::finish_close(const std::shared_ptr<DataChannel>& ch, Dispatch dispatch) {
    if (ch->id_) {
        auto it = channels_.find(*ch->id_);
        // Erased only if the slot still holds this very channel, so another channel on the same id
        // is never removed.
        if (it != channels_.end() && it->second == ch) {
            channels_.erase(it);
        }
    } else {
        std::erase(unassigned_, ch);
    }
    // Closing is idempotent: a closed channel is still removed from the maps but gets no second
    // close event.
    if (ch->ready_state() == ReadyState::Closed) {
        return;
    }
    ch->awaiting_ack_ = false;
    ch->set_state(ReadyState::Closed);
    if (dispatch == Dispatch::None) {
        // Silent close drops the handlers so no stored callback runs later.
        ch->clear_handlers();
        return;
    }
    dispatch_event(dispatch, [ch] { ch->deliver_close(); });
}

}  // namespace platform::rtc::sctp::detail
