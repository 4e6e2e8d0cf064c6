#pragma once
// The state of one association, shared with the library's callbacks through the registry and
// with its data channels through weak references. Everything but the three on_library_*
// callbacks runs on the association's executor.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/handler_slot.hpp"
#include "platform/rtc/sctp/data_channel.hpp"
#include "platform/rtc/sctp/dcep.hpp"
#include "platform/rtc/sctp/library.hpp"
#include "platform/rtc/sctp/notification.hpp"
#include "platform/rtc/sctp/peer_abort.hpp"
#include "platform/rtc/sctp/reassembly.hpp"
#include "platform/rtc/sctp/registry.hpp"
#include "platform/rtc/sctp/sack_coalescer.hpp"
#include "platform/rtc/sctp/send_path.hpp"
#include "platform/rtc/sctp/socket.hpp"
#include "platform/rtc/sctp/types.hpp"

namespace platform::rtc::sctp::detail {

class AssociationCore final : public LibraryClient,
                              public std::enable_shared_from_this<AssociationCore> {
  public:
    AssociationCore(async::Executor executor, LowerSend lower_send, LocalConfig config);
    ~AssociationCore() override;

    // Registers with the library and opens the socket; separate from the constructor because
    // the registry keeps a weak reference.
    tl::expected<void, Error> open();
    void start(Role role, const RemoteConfig& remote);
    void handle_incoming(std::span<const uint8_t> packet);
    // Aborts the association. `notify`: report the closed channels and state through handlers.
    void shut_down(bool notify);

    tl::expected<std::shared_ptr<DataChannel>, Error> create_data_channel(
        std::string label, DataChannelOptions options);

    AssociationState state() const { return state_; }
    uint64_t max_message_size() const;
    // Seconds, once the association is up.
    std::optional<double> smoothed_round_trip_time() const;

    HandlerSlot<std::shared_ptr<DataChannel>> on_data_channel;
    HandlerSlot<AssociationState> on_state_change;

    // From DataChannel.
    tl::expected<void, Error> send_user_message(DataChannel& channel, bool binary,
                                                std::span<const uint8_t> data,
                                                const bytes::Bytes* owned);
    void close_channel(DataChannel& channel);

    // From the library, on any thread.
    void on_library_packet(std::span<const uint8_t> packet, bool own_thread) override;
    void on_library_received(Received item, bool own_thread) override;
    void on_library_send_space(uint32_t free_bytes, bool own_thread) override;

  private:
    // What the library reports (through start, handle_incoming or a posted service) is handled
    // at once; what close and create calls cause runs after the call returns, so that those
    // calls never run a handler inside them.
    enum class Dispatch : uint8_t { None, Now, Posted };

    // Handles what the library's callbacks left, until nothing is left. Re-entrant calls (from
    // a handler it runs) return at once: the outer loop picks up their work.
    void service();
    void schedule_service();
    void process(Received& item);
    void handle_notification(std::span<const uint8_t> data);
    void handle_assoc_change(const AssocChangeNote& change);
    void handle_stream_reset(const StreamResetNote& reset);
    void handle_message(uint16_t stream, uint32_t ppid, bytes::Bytes data);
    void handle_dcep(uint16_t stream, std::span<const uint8_t> data);
    void handle_open_request(uint16_t stream, dcep::Open open);
    void handle_send_outcome();
    void send_held_sack();
    void send_lower(std::span<const uint8_t> packet);
    void schedule_sack_release();

    void set_state(AssociationState s, Dispatch dispatch);
    void on_connected(uint16_t outbound_streams, uint16_t inbound_streams);
    void on_terminated(AssociationState s);

    std::optional<uint16_t> allocate_id() const;
    uint16_t stream_limit() const;
    void assign_ids();
    void announce_local_channel(const std::shared_ptr<DataChannel>& channel, Dispatch dispatch);
    void open_channel(const std::shared_ptr<DataChannel>& channel, Dispatch dispatch);
    void fail_channel(const std::shared_ptr<DataChannel>& channel, const Error& error,
                      Dispatch dispatch);
    void dispatch_event(Dispatch dispatch, std::function<void()> event);
    bool library_work_pending();
    void request_reset(DataChannel& channel);
    void flush_resets();
    void maybe_finish_close(const std::shared_ptr<DataChannel>& channel);
    void finish_close(const std::shared_ptr<DataChannel>& channel, Dispatch dispatch);
    std::shared_ptr<DataChannel> find(uint16_t stream) const;
    tl::expected<void, Error> send_control(const std::shared_ptr<DataChannel>& channel,
                                           std::span<const uint8_t> message);

    async::Executor executor_;
    LowerSend lower_send_;
    LocalConfig config_;
    std::optional<LibraryUse> library_;
    Key key_ = 0;
    bool address_registered_ = false;
    Socket socket_;
    SendPath send_path_{socket_};
    SendPath::Outcome outcome_;
    Reassembly reassembly_{kLocalMaxMessageSize};

    AssociationState state_ = AssociationState::New;
    std::optional<Role> role_;
    std::optional<uint64_t> remote_max_message_size_;
    uint16_t outbound_streams_ = kStreams;
    uint16_t inbound_streams_ = kStreams;
    bool shut_ = false;
    bool in_service_ = false;
    // Inside usrsctp_conninput: SACKs it makes then may wait for the end of the burst.
    bool in_input_ = false;
    bool sack_release_posted_ = false;
    SackCoalescer sacks_;
    PeerAbort peer_abort_;

    // Channels with an id, by id; channels still waiting for one (created before the role was
    // known), in creation order.
    std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
    std::vector<std::shared_ptr<DataChannel>> unassigned_;
    std::vector<uint16_t> pending_resets_;
    // Packets that came before start(): the peer may start first.
    std::vector<std::vector<uint8_t>> early_packets_;

    // Filled by the library's callbacks, emptied by service().
    std::mutex inbox_mu_;
    std::vector<Received> inbox_;
    std::vector<Received> processing_;
    std::atomic<bool> space_pending_{false};
    std::atomic<uint32_t> space_free_{0};
    std::atomic<bool> service_posted_{false};
};

}  // namespace platform::rtc::sctp::detail
