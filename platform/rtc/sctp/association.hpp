#pragma once
// One SCTP association per peer connection, carried as DTLS application data (usrsctp in AF_CONN
// mode), with the data channels on it. Every method is called on the executor given at
// construction and every handler runs there; usrsctp's own threads only post into it. start and
// handle_incoming run the handlers of what they bring about; close, create_data_channel and the
// channels' methods leave theirs to run after they return (on_open set on an open channel aside).
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "platform/rtc/sctp/data_channel.hpp"
#include "platform/rtc/sctp/error.hpp"
#include "platform/rtc/sctp/types.hpp"

namespace platform::rtc::sctp {

namespace detail {
class AssociationCore;
}

class SctpAssociation {
  public:
    // Opens the SCTP socket; nothing is sent before start().
    static tl::expected<std::unique_ptr<SctpAssociation>, Error> create(async::Executor executor,
                                                                        LowerSend lower_send,
                                                                        LocalConfig config = {});
    // Aborts the association without running any handler; channels become closed.
    ~SctpAssociation();
    SctpAssociation(const SctpAssociation&) = delete;
    SctpAssociation& operator=(const SctpAssociation&) = delete;

    // Once DTLS is up: both ends start (simultaneous open). The role picks the stream ids of our
    // channels (client even, server odd); `remote` comes from the remote description.
    void start(Role role, const RemoteConfig& remote);
    // An SCTP packet that DTLS received. Packets before start() are kept for it.
    void handle_incoming(std::span<const uint8_t> packet);
    // Aborts the association; channels and state report closed through their handlers.
    void close();

    AssociationState state() const;
    // The largest message a channel may send: the peer's limit, capped by what usrsctp takes.
    uint64_t max_message_size() const;
    // SCTP's smoothed round-trip time over the path, in seconds; none until the association is
    // up.
    std::optional<double> smoothed_round_trip_time() const;

    // Before start() the channel has no id unless negotiated; it opens once the association is
    // up (negotiated channels at once, others when the peer acknowledges).
    tl::expected<std::shared_ptr<DataChannel>, Error> create_data_channel(
        std::string label, DataChannelOptions options = {});

    // Channels the peer opened; they arrive open.
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);
    void on_state_change(std::function<void(AssociationState)> handler);

  private:
    explicit SctpAssociation(std::shared_ptr<detail::AssociationCore> core);
    std::shared_ptr<detail::AssociationCore> core_;
};

}  // namespace platform::rtc::sctp
