#pragma once
// One WebRTC data channel as a Channel sees it: a direct send for control frames, a send actor
// with a byte budget for data frames, waits for open and for a drained send buffer, a bounded
// close, and the buffer that keeps what the peer sends before the Channel is ready for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/early_buffer.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel/send_error.hpp"

namespace platform::rtc {
class DataChannel;
}

namespace velmora_qor_webrtc {

inline constexpr const char* kWebrtcDataChannelTarget = "velmora_qor_webrtc::webrtc_data_channel";

// Numbered as the stack numbers them; any other value reads as Unspecified.
enum class DataChannelReadyState : uint8_t {
    Unspecified = 0,
    Connecting = 1,
    Open = 2,
    Closing = 3,
    Closed = 4
};
std::string_view to_string(DataChannelReadyState state);

// What the wrapper needs of a stack data channel. The platform/rtc adapter and the tests' double
// implement it; every method may be called from any thread.
class DataChannelPort {
  public:
    virtual ~DataChannelPort() = default;
    virtual const std::string& label() const = 0;
    virtual DataChannelReadyState ready_state() const = 0;
    // Bytes written, or the stack's error with its text: ChannelClosed ("DataChannel is not
    // opened") when not open, Other for the rest.
    virtual tl::expected<size_t, SendError> send(platform::bytes::Bytes message) = 0;
    // 0 once the stack no longer holds the channel's transport.
    virtual uint64_t buffered_amount() const = 0;
    virtual tl::expected<void, std::string> close() = 0;
    // One slot per event; a later call replaces the handler.
    virtual void on_open(std::function<void()> handler) = 0;
    virtual void on_message(std::function<void(platform::bytes::Bytes)> handler) = 0;
    virtual void on_close(std::function<void()> handler) = 0;
    virtual void on_error(std::function<void(std::string)> handler) = 0;
};

std::shared_ptr<DataChannelPort> make_rtc_data_channel_port(
    std::shared_ptr<platform::rtc::DataChannel> data_channel);

// Told of every message sent through any wrapper of one peer connection.
class DataChannelSendObserver {
  public:
    virtual ~DataChannelSendObserver() = default;
    virtual void on_send(std::string_view label, const platform::bytes::Bytes& message) = 0;
};

// Shared by all wrappers of one peer connection; copies share the slot. The lock is held only to
// take a reference, never while the observer runs.
class SendObserverSlot {
  public:
    void set(std::shared_ptr<DataChannelSendObserver> observer) const;
    std::shared_ptr<DataChannelSendObserver> get() const;

  private:
    struct State;
    std::shared_ptr<State> st_ = make_state();
    static std::shared_ptr<State> make_state();
};

// The wrapper's open flag and the waiters of wait_for_channel_open, apart from the rest of it:
// what a handler stored in the stack's channel may hold, since holding the wrapper itself would
// make the stack's channel keep itself alive. A handle: copies share the flag and the waiters.
class OpenSignal {
  public:
    OpenSignal(std::shared_ptr<std::atomic<bool>> flag, platform::async::Notify notify)
        : flag_(std::move(flag)), notify_(std::move(notify)) {}
    // Sets the open flag, then wakes every waiter at once.
    void mark_open() const;
    bool is_open() const;

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
    // A handle: waking its waiters changes the shared state, not this copy.
    mutable platform::async::Notify notify_;
};

// A handle: copies share every piece of state.
class WebRtcDataChannel {
  public:
    // Registers the open handler and the early-capture message handler on the stack's channel.
    // The clock (the system clock when none) measures the open, drain and close bounds.
    static WebRtcDataChannel create(std::shared_ptr<DataChannelPort> data_channel,
                                    SendObserverSlot send_observer,
                                    std::shared_ptr<platform::async::Clock> clock = nullptr);

    // "Channel is closing" (ChannelClosed), or "Failed to send data: {}" with the stack's text
    // and the stack's kind.
    platform::async::Task<tl::expected<void, SendError>> send(platform::bytes::Bytes message) const;
    // The same send on the caller's thread: the stack's send never suspends.
    tl::expected<void, SendError> send_now(platform::bytes::Bytes message) const;
    uint64_t buffered_amount() const;
    // True when open, false when the timeout (10 s when absent) passed first, or the error
    // "Data channel is closing".
    platform::async::Task<tl::expected<bool, std::string>> wait_for_channel_open(
        std::optional<platform::async::Duration> timeout = std::nullopt) const;
    // Returns at an empty send buffer, a closing wrapper or the timeout, whichever comes first.
    platform::async::Task<void> wait_for_buffer_drain(std::chrono::milliseconds timeout) const;
    // "Failed to close data channel: {}" with the stack's text.
    platform::async::Task<tl::expected<void, std::string>> close() const;

    const std::string& label() const;
    DataChannelReadyState ready_state() const;
    bool is_closing() const;
    bool is_open() const;
    // For whoever replaces the open handler that create() registered: it must do the same.
    void mark_open() const;
    OpenSignal open_signal() const;
    const std::shared_ptr<DataChannelPort>& data_channel() const;
    // The same flag the wrapper sets on close; the send actor reads it.
    std::shared_ptr<std::atomic<bool>> closing_flag() const;

    // The early buffer: messages the peer sent before the Channel's handler was installed.
    // Stops the capture and returns what was captured, in arrival order.
    std::vector<platform::bytes::Bytes> drain_early_messages() const;
    uint64_t early_message_count() const;
    bool early_buffering() const;
    const EarlyBuffer& early_buffer() const;
    const std::shared_ptr<platform::async::Clock>& clock() const;

    struct State;

  private:
    explicit WebRtcDataChannel(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace velmora_qor_webrtc
