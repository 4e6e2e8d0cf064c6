#pragma once
// A data channel of a peer connection, usable from any thread. The SCTP layer's channel lives on
// the connection's context; this face of it takes calls from anywhere: on the context they go
// straight through; elsewhere a send runs at once on the calling thread when the context is idle
// and otherwise waits on the context behind what is already there.
//
// Handlers run on the connection's context, in the order of the events, and must return
// quickly (hand work to a task): the context also carries the connection's packets. Messages that
// arrive before the first message handler is set are kept and handed to it, so a channel the peer
// opened loses nothing between on_data_channel and the handler being set.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <tl/expected.hpp>

#include "platform/async/serial_context.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/rtc/handler_slot.hpp"
#include "platform/rtc/sctp/data_channel.hpp"

namespace platform::rtc {

// The connection's context: a strand that a thread finding it idle enters at once.
using Strand = async::SerialContext;
using ReadyState = sctp::ReadyState;
using DataChannelInit = sctp::DataChannelOptions;
using DataChannelMessage = sctp::Message;
using DataChannelError = sctp::Error;
// Called with true before a send on the context and with false after it, so that the datagrams
// one message makes leave together.
using SendBurst = std::function<void(bool begin)>;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
  public:
    // On the context: wraps `inner` and takes over its handlers.
    static std::shared_ptr<DataChannel> attach(Strand strand,
                                               std::shared_ptr<sctp::DataChannel> inner,
                                               SendBurst burst = {});
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const { return inner_->label(); }
    const std::string& protocol() const { return inner_->protocol(); }
    bool ordered() const { return inner_->ordered(); }
    bool negotiated() const { return inner_->negotiated(); }
    std::optional<uint16_t> max_retransmits() const { return inner_->max_retransmits(); }
    std::optional<uint32_t> max_packet_life_time() const { return inner_->max_packet_life_time(); }
    // Empty until the DTLS role is known, for channels created before the connection was up.
    std::optional<uint16_t> id() const;
    ReadyState ready_state() const { return inner_->ready_state(); }

    // The message's size once accepted. Off the context the checks that need no context are
    // made at once (open, size limit) and a refusal on the context comes as an error event.
    tl::expected<size_t, DataChannelError> send_binary(std::span<const uint8_t> data);
    tl::expected<size_t, DataChannelError> send_binary(bytes::Bytes data);
    tl::expected<size_t, DataChannelError> send_text(std::string_view text);

    // Accepted by send and not yet handed over and acknowledged, sends on their way to the
    // context included.
    uint64_t buffered_amount() const;
    uint64_t buffered_amount_low_threshold() const { return low_threshold_.load(); }
    void set_buffered_amount_low_threshold(uint64_t threshold);

    // Runs at once (on the calling thread) when the channel is already open; the open event
    // reaches a handler once.
    void on_open(std::function<void()> handler);
    void on_message(std::function<void(const DataChannelMessage&)> handler);
    // The last event: every handler is cleared after it.
    void on_close(std::function<void()> handler) { close_.set(std::move(handler)); }
    void on_error(std::function<void(const DataChannelError&)> handler) {
        error_.set(std::move(handler));
    }
    void on_buffered_amount_low(std::function<void()> handler) { low_.set(std::move(handler)); }

    // Sends what is queued, then resets the stream.
    void close();

    // On the context only.
    sctp::DataChannelStats stats() const { return inner_->stats(); }
    // The peer's message size limit, for the checks made off the context (0: unknown).
    void set_max_message_size(uint64_t limit) { max_message_size_.store(limit); }
    // The connection closed: no handler runs any more and kept messages are dropped.
    void detach();

  private:
    DataChannel(Strand strand, std::shared_ptr<sctp::DataChannel> inner, SendBurst burst);
    void install();
    void deliver_open();
    void deliver_message(const DataChannelMessage& message);
    void deliver_close();
    void replay_early();
    void clear_handlers();
    tl::expected<size_t, DataChannelError> post_send(bool binary, bytes::Bytes data);
    template <class F>
    void on_context(F fn);

    Strand strand_;
    std::shared_ptr<sctp::DataChannel> inner_;
    SendBurst burst_;
    std::atomic<int32_t> id_{-1};
    std::atomic<uint64_t> low_threshold_{0};
    std::atomic<uint64_t> max_message_size_{0};
    std::atomic<uint64_t> posting_{0};  // bytes of sends still on their way to the context

    mutable std::mutex open_mu_;
    bool open_delivered_ = false;
    std::atomic<bool> message_handler_seen_{false};
    bool detached_ = false;                 // on the context
    std::deque<DataChannelMessage> early_;  // on the context

    HandlerSlot<> open_;
    HandlerSlot<const DataChannelMessage&> message_;
    HandlerSlot<> close_;
    HandlerSlot<const DataChannelError&> error_;
    HandlerSlot<> low_;
};

}  // namespace platform::rtc
