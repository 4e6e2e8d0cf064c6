/*
 * Runs one usrsctp socket for an association on a single executor. open registers the core under a
 * registry key that also serves as usrsctp's connection address; start connects and replays
 * packets that arrived earlier; handle_incoming feeds packets to usrsctp. Library callbacks land
 * in on_library_packet, on_library_received and on_library_send_space: from other threads they
 * only fill the mutex-guarded inbox or an atomic flag and post service, which drains the inbox and
 * send-space outcomes on the executor. shut_down runs once: it unregisters, aborts and closes
 * every channel, notifying by post or not at all.
 */
#include "platform/rtc/sctp/association_core.hpp"

#include <asio/post.hpp>

#include "platform/log/log.hpp"
#include "platform/rtc/sctp/log_target.hpp"

namespace platform::rtc::sctp::detail {

namespace {

// Enough for the peer's INIT and its retransmissions while our DTLS side finishes.
constexpr size_t kMaxEarlyPackets = 64;

}  // namespace

AssociationCore::AssociationCore(async::Executor executor, LowerSend lower_send, LocalConfig config)
    : executor_(std::move(executor)), lower_send_(std::move(lower_send)), config_(config) {}

AssociationCore::~AssociationCore() {
    // shut_down has run on the executor unless open() failed halfway; either way no callback
    // can reach this object any more once it is out of the registry.
    if (key_ != 0) {
        // key_ is 0 only if open never registered this core.
        registry_remove(key_);
    }
    socket_.abort_and_close();
    if (address_registered_) {
        usrsctp_deregister_address(reinterpret_cast<void*>(key_));
    }
}

tl::expected<void, Error> AssociationCore::open() {
    // The library is set up before the address and socket exist. On failure create calls
    // shut_down(false), which removes the key and deregisters the address again.
    library_.emplace();
    key_ = registry_add(weak_from_this());
    usrsctp_register_address(reinterpret_cast<void*>(key_));
    address_registered_ = true;
    OwnCall own(key_, this);
    if (int e = socket_.open(key_, config_)) {
        return tl::make_unexpected(Error::transport("socket setup", e));
    }
    return {};
}

void AssociationCore::start(Role role, const RemoteConfig& remote) {
    // Start runs once, from New; a second call, or one after shutdown, only logs.
    if (shut_ || state_ != AssociationState::New) {
        VQ_WARN(kLog, "SCTP association already started");
        return;
    }
    role_ = role;
    // A remote description without a limit gets the default limit.
    remote_max_message_size_ = remote.max_message_size.value_or(kDefaultRemoteMaxMessageSize);
    // The role is now known, so channels created before start get their even or odd ids before the
    // association can announce them.
    assign_ids();
    {
        OwnCall own(key_, this);
        if (int e = socket_.connect(remote.port)) {
            VQ_WARN(kLog, "SCTP connect to port {} failed: {}", remote.port,
                    Error::transport("connect", e).text);
            // A failed connect is passed to on_terminated as Failed, and the early packets are not
            // replayed.
            on_terminated(AssociationState::Failed);
            return;
        }
    }
    // State leaves New before the replay, because handle_incoming still buffers packets while the
    // state is New.
    set_state(AssociationState::Connecting, Dispatch::Now);
    auto early = std::move(early_packets_);
    for (auto& packet : early) {
        handle_incoming(packet);
    }
    // Drains whatever usrsctp queued while connecting and taking in the replayed packets.
    service();
}

void AssociationCore::handle_incoming(std::span<const uint8_t> packet) {
    if (shut_) {
        return;
    }
    if (state_ == AssociationState::New) {
        // The buffer is capped: once it holds 64 packets, further packets before start are
        // dropped.
        if (early_packets_.size() < kMaxEarlyPackets) {
            early_packets_.emplace_back(packet.begin(), packet.end());
        }
        return;
    }
    {
        OwnCall own(key_, this);
        // Tells on_library_packet that packets usrsctp emits now answer this input, so their SACKs
        // may be held and coalesced.
        in_input_ = true;
        usrsctp_conninput(reinterpret_cast<void*>(key_), packet.data(), packet.size(), 0);
        in_input_ = false;
    }
    service();
}

void AssociationCore::shut_down(bool notify) {
    if (shut_) {
        return;
    }
    registry_remove(key_);
    // Read before the socket is aborted, since only an association that was connected sends the
    // recorded ABORT.
    bool established = state_ == AssociationState::Connected;
    {
        OwnCall own(key_, this);  // the ABORT still goes out, directly
        socket_.abort_and_close();
    }
    // usrsctp may have left its ABORT to its timer thread, which can no longer reach us.
    if (established) {
        if (auto abort = peer_abort_.packet(); !abort.empty()) {
            send_lower(abort);
        }
    }
    usrsctp_deregister_address(reinterpret_cast<void*>(key_));
    address_registered_ = false;
    shut_ = true;
    // Once cleared, send_lower and the posted packet sends do nothing.
    lower_send_ = nullptr;
    sacks_.clear();
    send_path_.clear();
    // Channels are gathered first and the maps cleared, so finish_close does not erase from a map
    // that is being iterated.
    std::vector<std::shared_ptr<DataChannel>> channels;
    for (auto& [id, ch] : channels_) {
        channels.push_back(ch);
    }
    channels.insert(channels.end(), unassigned_.begin(), unassigned_.end());
    channels_.clear();
    unassigned_.clear();
    for (auto& ch : channels) {
        finish_close(ch, notify ? Dispatch::Posted : Dispatch::None);
    }
    {
        std::lock_guard lock(inbox_mu_);
        inbox_.clear();
    }
    early_packets_.clear();
    // A terminal state already reached is kept; Failed does not become Closed.
    if (state_ != AssociationState::Closed && state_ != AssociationState::Failed) {
        set_state(AssociationState::Closed, notify ? Dispatch::Posted : Dispatch::None);
    }
    if (!notify) {
        // Silent shutdown also drops the association's handlers, so posted work finds nothing to
        // call.
        on_data_channel.clear();
        on_state_change.clear();
    }
}

std::optional<double> AssociationCore::smoothed_round_trip_time() const {
    if (state_ != AssociationState::Connected) {
        return std::nullopt;
    }
    auto ms = socket_.smoothed_rtt_ms();
    if (!ms) {
        return std::nullopt;
    }
    // Milliseconds to seconds: 250 ms gives 0.25.
    return static_cast<double>(*ms) / 1000.0;
}

uint64_t AssociationCore::max_message_size() const {
    uint64_t remote = remote_max_message_size_.value_or(kDefaultRemoteMaxMessageSize);
    uint64_t ceiling = socket_.send_buffer_size();
    // A remote limit of 0 means the peer sets none, leaving the send buffer as the cap; 262144
    // against a 1048576-byte buffer gives 262144.
    return remote == 0 ? ceiling : std::min(remote, ceiling);
}

void AssociationCore::on_library_packet(std::span<const uint8_t> packet, bool own_thread) {
    if (own_thread) {
        if (!lower_send_) {
            return;
        }
        // During input, a SACK may be held so that only the last one of a burst goes out;
        // Supersedes sends this packet at once and SendAfter falls through to release the held
        // SACK first.
        if (in_input_) {
            switch (sacks_.offer(packet)) {
                case SackCoalescer::Verdict::Held:
                    schedule_sack_release();
                    return;
                case SackCoalescer::Verdict::Supersedes:
                    send_lower(packet);
                    return;
                case SackCoalescer::Verdict::SendAfter:
                    break;
            }
        }
        // The held SACK goes out first so packets stay in the order usrsctp made them.
        send_held_sack();
        send_lower(packet);
        return;
    }
    // From a library thread the packet is copied and sent on the executor, where lower_send_ is
    // only touched; the weak reference skips it if the core is gone.
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    asio::post(executor_, [weak = weak_from_this(), copy = std::move(copy)] {
        auto self = weak.lock();
        if (self && self->lower_send_) {
            self->send_held_sack();
            self->send_lower(copy);
        }
    });
}

void AssociationCore::send_held_sack() {
    auto held = sacks_.take();
    if (!held.empty()) {
        send_lower(held);
    }
}

void AssociationCore::send_lower(std::span<const uint8_t> packet) {
    if (lower_send_) {
        // peer_abort_ watches outgoing packets so shut_down can resend an ABORT.
        peer_abort_.saw_outgoing(packet);
        lower_send_(packet);
    }
}

// Runs after the handler that feeds the current burst of packets in, and after anything already
// waiting on the executor: by then the held SACK is the last usrsctp made for the burst.
void AssociationCore::schedule_sack_release() {
    // At most one release is posted at a time.
    if (sack_release_posted_) {
        return;
    }
    sack_release_posted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->sack_release_posted_ = false;
            self->send_held_sack();
        }
    });
}

void AssociationCore::on_library_received(Received item, bool own_thread) {
    {
        std::lock_guard lock(inbox_mu_);
        inbox_.push_back(std::move(item));
    }
    // Callbacks on the executor's own thread come from a call that runs service afterwards, so
    // only other threads post.
    if (!own_thread) {
        schedule_service();
    }
}

void AssociationCore::on_library_send_space(uint32_t free_bytes, bool own_thread) {
    // The flag is set after the free space is noted, and the release store pairs with service's
    // acquire exchange, so service sees the space once it sees the flag.
    send_path_.note_free_space(free_bytes);
    space_pending_.store(true, std::memory_order_release);
    if (!own_thread) {
        schedule_service();
    }
}

void AssociationCore::schedule_service() {
    // The atomic exchange lets threads racing here post only one service task.
    if (service_posted_.exchange(true)) {
        return;
    }
    asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->service_posted_.store(false);
            self->service();
        }
    });
}

void AssociationCore::service() {
    // Handlers run from service may call back into it; the flag makes those calls return, and the
    // running loop picks up their work.
    if (in_service_ || shut_) {
        return;
    }
    in_service_ = true;
    // Keeps the core alive in case a handler releases the last outside reference mid-loop.
    auto keep = shared_from_this();
    OwnCall own(key_, this);
    while (!shut_) {
        {
            std::lock_guard lock(inbox_mu_);
            // Swapping keeps the lock short; items queued while processing are taken on the next
            // turn of the loop.
            processing_.swap(inbox_);
        }
        bool space = space_pending_.exchange(false, std::memory_order_acq_rel);
        // The loop ends only when a pass finds neither queued items nor new send space.
        if (processing_.empty() && !space) {
            break;
        }
        for (auto& item : processing_) {
            if (shut_) {
                break;
            }
            process(item);
        }
        processing_.clear();
        if (space && !shut_) {
            send_path_.on_send_space(outcome_);
            handle_send_outcome();
        }
    }
    in_service_ = false;
}

void AssociationCore::process(Received& item) {
    if (item.notification) {
        // Notifications may arrive in pieces; only a whole one is handled.
        if (auto whole = reassembly_.add_notification(item.bytes(), item.end_of_record)) {
            handle_notification(*whole);
        }
        return;
    }
    bool dropped = false;
    // usrsctp's buffer becomes the message's: no copy on the way to the channel.
    auto part = bytes::Bytes::adopt_malloced(item.data.release(), item.size);
    // Parts are joined per stream until the end of record; a message that grows past
    // kLocalMaxMessageSize is dropped and reported through dropped.
    auto message = reassembly_.add(item.stream, std::move(part), item.end_of_record, dropped);
    if (dropped) {
        VQ_WARN(kLog, "dropped a message on stream {} larger than {} bytes", item.stream,
                kLocalMaxMessageSize);
    }
    if (message) {
        handle_message(item.stream, item.ppid, std::move(*message));
    }
}

void AssociationCore::handle_send_outcome() {
    // Copies: handlers may send, which refills outcome_.
    auto low = std::move(outcome_.low);
    auto drained = std::move(outcome_.drained);
    auto failed = std::move(outcome_.failed);
    outcome_.clear();
    // Errors of queued messages are reported first, then stream resets for drained channels that
    // were waiting to close, and the low-water events last.
    for (auto& [ch, error] : failed) {
        VQ_WARN(kLog, "data channel '{}': queued message not sent: {}", ch->label(), error.text);
        ch->error_.invoke(error);
    }
    for (auto& ch : drained) {
        if (ch->reset_after_drain_ && !ch->reset_requested_) {
            request_reset(*ch);
        }
    }
    flush_resets();
    for (auto& ch : low) {
        ch->low_.invoke();
    }
}

void AssociationCore::set_state(AssociationState s, Dispatch dispatch) {
    // An unchanged state is never reported twice.
    if (state_ == s) {
        return;
    }
    state_ = s;
    if (dispatch == Dispatch::Now) {
        on_state_change.invoke(s);
    } else if (dispatch == Dispatch::Posted) {
        // Posted state changes are skipped if the core is gone by the time they run.
        asio::post(executor_, [weak = weak_from_this(), s] {
            if (auto self = weak.lock()) {
                self->on_state_change.invoke(s);
            }
        });
    }
}

}  // namespace platform::rtc::sctp::detail
