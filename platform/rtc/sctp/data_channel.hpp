#pragma once
// A data channel, shaped after the W3C RTCDataChannel. Created by its association: locally with
// SctpAssociation::create_data_channel, or when the peer opens one (on_data_channel). Every method
// is called on the association's executor and every handler runs there; ready_state and
// buffered_amount may also be read from other threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/bytes/bytes.hpp"
#include "platform/rtc/handler_slot.hpp"
#include "platform/rtc/sctp/error.hpp"
#include "platform/rtc/sctp/types.hpp"

namespace platform::rtc::sctp {

namespace detail {
class AssociationCore;
class SendPath;
}  // namespace detail

class DataChannel : public std::enable_shared_from_this<DataChannel> {
  public:
    class Passkey {
        Passkey() = default;
        friend class detail::AssociationCore;
    };
    DataChannel(Passkey, std::weak_ptr<detail::AssociationCore> core, std::string label,
                DataChannelOptions options);
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const { return label_; }
    // Empty until the DTLS role is known (channels created before the association starts).
    std::optional<uint16_t> id() const { return id_; }
    const std::string& protocol() const { return options_.protocol; }
    bool ordered() const { return options_.ordered; }
    bool negotiated() const { return options_.negotiated; }
    std::optional<uint16_t> max_retransmits() const { return options_.max_retransmits; }
    std::optional<uint32_t> max_packet_life_time() const { return options_.max_packet_life_time; }
    ReadyState ready_state() const { return ready_.load(std::memory_order_acquire); }

    // Each returns the message's size once it is accepted: sent, or queued behind earlier ones.
    tl::expected<size_t, Error> send_binary(std::span<const uint8_t> data);
    // Queued without a copy when it has to wait.
    tl::expected<size_t, Error> send_binary(bytes::Bytes data);
    tl::expected<size_t, Error> send_text(std::string_view text);

    // Bytes of messages accepted by send and not yet handed over and acknowledged by the SCTP
    // stack; 0 once the association is gone.
    uint64_t buffered_amount() const { return buffered_.load(std::memory_order_acquire); }
    uint64_t buffered_amount_low_threshold() const { return low_threshold_; }
    void set_buffered_amount_low_threshold(uint64_t threshold) { low_threshold_ = threshold; }

    // Runs at once when the channel is already open.
    void on_open(std::function<void()> handler);
    // Messages in arrival order; binary or text as the peer sent them.
    void on_message(std::function<void(const Message&)> handler) {
        message_.set(std::move(handler));
    }
    // Runs once, when the channel has closed; every handler is cleared after it.
    void on_close(std::function<void()> handler) { close_.set(std::move(handler)); }
    void on_error(std::function<void(const Error&)> handler) { error_.set(std::move(handler)); }
    // When the buffered amount falls from above the threshold to or below it.
    void on_buffered_amount_low(std::function<void()> handler) { low_.set(std::move(handler)); }
    void clear_handlers();

    // Sends what is already queued, then resets the stream; closed when the peer has reset its
    // side too.
    void close();

    DataChannelStats stats() const { return stats_; }

  private:
    friend class detail::AssociationCore;
    friend class detail::SendPath;

    tl::expected<size_t, Error> send(bool binary, std::span<const uint8_t> data,
                                     const bytes::Bytes* owned);
    void set_state(ReadyState s) { ready_.store(s, std::memory_order_release); }
    // The open event reaches a handler once: here, or in on_open when set on an open channel.
    void deliver_open();
    // The last event: afterwards the handlers are let go of, so that a handler holding the
    // channel (or what holds the channel) does not keep both alive.
    void deliver_close();
    void add_buffered(uint64_t n);
    // Returns true when this crossed the low threshold.
    bool release_buffered(uint64_t n);

    std::weak_ptr<detail::AssociationCore> core_;
    std::string label_;
    DataChannelOptions options_;
    std::optional<uint16_t> id_;
    std::atomic<ReadyState> ready_{ReadyState::Connecting};
    std::atomic<uint64_t> buffered_{0};
    uint64_t low_threshold_ = 0;
    DataChannelStats stats_;

    // Owned by the association's executor.
    bool awaiting_ack_ = false;       // our OPEN is out, its ACK is not in
    size_t queued_ = 0;               // messages waiting in the association's send queue
    bool reset_after_drain_ = false;  // close asked while messages still waited
    bool reset_requested_ = false;
    bool outgoing_reset_ = false;
    bool incoming_reset_ = false;
    bool open_delivered_ = false;

    HandlerSlot<> open_;
    HandlerSlot<const Message&> message_;
    HandlerSlot<> close_;
    HandlerSlot<const Error&> error_;
    HandlerSlot<> low_;
};

}  // namespace platform::rtc::sctp
