// The tube record and the small queries that the registry, the health tasks and the peer
// connection ask of it.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

// The constructor moves out of *task_report_tx, so that field must be set, as create always does.
struct Tube::Init {
    std::string id;
    std::optional<std::string> conversation_id;
    std::optional<SignalSender> signal_sender;
    Capabilities capabilities;
    bool is_server_mode = false;
    RuntimeHandle runtime;
    std::optional<platform::async::UnboundedSender<std::monostate>> task_report_tx;
};

// The record starts Initializing with closing false; status and closing each live in their own
// shared cell.
Tube::Tube(Init init)
    : id(std::move(init.id)),
      conversation_id(std::move(init.conversation_id)),
      status(std::make_shared<TubeStatusCell>()),
      runtime(std::move(init.runtime)),
      closing(std::make_shared<std::atomic<bool>>(false)),
      task_report_tx(std::move(*init.task_report_tx)),
      signal_sender(std::move(init.signal_sender)),
      capabilities(init.capabilities),
      is_server_mode(init.is_server_mode) {
    status->value = TubeStatus::Initializing;
}

Tube::~Tube() = default;

std::shared_ptr<Tube> Tube::create(bool is_server_mode, std::optional<std::string> conversation_id,
                                   std::optional<SignalSender> signal_sender,
                                   std::optional<std::string> tube_id, Capabilities capabilities) {
    Init init;
    // A caller's id is kept as given; otherwise a fresh one comes from new_signal_id.
    init.id = tube_id ? std::move(*tube_id) : new_signal_id();
    init.runtime = get_runtime();
    init.conversation_id = std::move(conversation_id);
    init.signal_sender = std::move(signal_sender);
    init.capabilities = capabilities;
    init.is_server_mode = is_server_mode;
    // The report channel is split: the sender goes in through Init, and the receiver is stored in
    // task_report_rx once the record exists.
    auto [report_tx, report_rx] = platform::async::unbounded_channel<std::monostate>();
    init.task_report_tx = std::move(report_tx);
    std::optional<metrics::MetricsHandle> handle;
    // A metrics handle exists only for a tube with a conversation id, built from that id and the
    // tube id.
    if (init.conversation_id) {
        handle.emplace(*init.conversation_id, init.id);
    }
    auto tube = std::shared_ptr<Tube>(new Tube(std::move(init)));
    // Written without taking the cells' locks because the tube is not yet shared with anyone.
    tube->metrics_handle.value = std::move(handle);
    tube->task_report_rx.value = std::move(report_rx);
    return tube;
}

std::string_view Tube::conversation_text() const {
    return conversation_id ? std::string_view(*conversation_id) : std::string_view("-");
}

// Any metadata record counts as an active channel.
Task<bool> Tube::has_active_channels() const {
    auto guard = co_await channel_metadata.lock.read();
    co_return !channel_metadata.value.empty();
}

// True only with no channel metadata and a status of Failed, Closed or Disconnected; Initializing
// or Connecting gives false. The two locks are taken one after the other, never together.
Task<bool> Tube::is_empty_and_inactive() const {
    if (co_await has_active_channels()) {
        co_return false;
    }
    auto guard = co_await status->lock.read();
    switch (status->value) {
        case TubeStatus::Failed:
        case TubeStatus::Closed:
        case TubeStatus::Disconnected:
            co_return true;
        default:
            co_return false;
    }
}

// Never stale without a connection, and a stamp later than now counts as 0 ms. The test is strict:
// with a stamp of 1,000, a 5 s limit and now at 6,000, the tube is not stale; at 6,001 it is.
bool Tube::is_stale(platform::async::Duration limit) const {
    auto pc = peer_connection.load();
    if (!pc) {
        return false;
    }
    uint64_t stamp = pc->last_activity_ms->load();
    uint64_t now = millis_since_base_instant();
    uint64_t elapsed = now > stamp ? now - stamp : 0;
    return platform::async::Duration::from_millis(elapsed) > limit;
}

// records counts every metadata entry, but tokens holds only the entries that carry one: three
// channels, two of them with tokens, give two tokens and a count of 3.
Task<std::pair<std::vector<std::string>, size_t>> Tube::get_callback_tokens() const {
    std::vector<std::string> tokens;
    size_t records = 0;
    {
        auto guard = co_await channel_metadata.lock.read();
        records = channel_metadata.value.size();
        for (const auto& [name, meta] : channel_metadata.value) {
            if (meta.callback_token) {
                tokens.push_back(*meta.callback_token);
            }
        }
    }
    VQ_DEBUG(kTubeTarget,
             "Collected callback tokens from {} active channels (tube_id: {}, conversation_id: "
             "{}, token_count: {})",
             records, id, conversation_text(), tokens.size());
    co_return std::make_pair(std::move(tokens), records);
}

Task<void> Tube::mark_channels_connection_lost() {
    // The map stays read-locked for the whole walk, so no channel joins or leaves half-way.
    auto map_guard = co_await channel_close_reasons.lock.read();
    for (const auto& [name, cell] : channel_close_reasons.value) {
        auto reason = co_await cell.lock();
        // A critical reason that is already set stays, and an empty or non-critical one becomes
        // ConnectionLost. Each channel's cell is locked on its own while the map lock is held.
        if (*reason && is_critical(**reason)) {
            continue;
        }
        *reason = CloseConnectionReason::ConnectionLost;
        VQ_DEBUG(kTubeTarget,
                 "Tube {}: marked channel {} ConnectionLost for ICE restart (conversation_id: {})",
                 id, name, conversation_text());
    }
}

namespace {

// What the health tasks and the peer connection see of a tube; holds the tube alive only while
// they hold the view.
class TubeView final : public TubeAccess {
  public:
    // The view holds the tube strongly, so any stored view keeps the record alive.
    explicit TubeView(std::shared_ptr<Tube> tube) : tube_(std::move(tube)) {}

    std::string id() const override { return tube_->id; }
    std::optional<std::string> conversation_id() const override { return tube_->conversation_id; }
    bool server_mode() const override { return tube_->is_server_mode; }
    std::shared_ptr<WebRtcPeerConnection> peer_connection() const override {
        return tube_->peer_connection.load();
    }
    std::optional<std::string> metrics_conversation_id() const override {
        // Set at creation and cleared only with the record, so the lock is never contended for
        // long; a contended lock reads as the creation-time value.
        if (auto guard = tube_->metrics_handle.lock.try_lock()) {
            if (tube_->metrics_handle.value) {
                return tube_->metrics_handle.value->conversation_id();
            }
            return std::nullopt;
        }
        return tube_->conversation_id;
    }
    Task<bool> has_data_channel(std::string channel_id) const override {
        // The pointer is copied into the coroutine frame before the first suspension, so the tube
        // outlives the lookup even if the view is destroyed meanwhile; the other awaiting methods
        // below do the same.
        auto tube = tube_;
        auto guard = co_await tube->data_channels.lock.read();
        co_return tube->data_channels.value.count(channel_id) != 0;
    }
    std::optional<SignalSender> signal_sender() const override { return tube_->signal_sender; }
    SharedTubeStatus status() const override { return tube_->status; }
    Task<bool> has_active_channels() const override {
        auto tube = tube_;
        co_return co_await tube->has_active_channels();
    }
    Task<bool> is_empty_and_inactive() const override {
        auto tube = tube_;
        co_return co_await tube->is_empty_and_inactive();
    }
    bool is_stale(platform::async::Duration limit) const override { return tube_->is_stale(limit); }
    Task<void> mark_channels_connection_lost() const override {
        auto tube = tube_;
        co_await tube->mark_channels_connection_lost();
    }

  private:
    std::shared_ptr<Tube> tube_;
};

}  // namespace

// shared_from_this requires the tube to be owned by a shared_ptr already, as it is when built
// through create.
TubeRef Tube::access() {
    return std::make_shared<TubeView>(shared_from_this());
}

}  // namespace velmora_qor_webrtc
