// The wrapper's view of a platform/rtc data channel: the stack's types become the port's.
#include <atomic>
#include <memory>

#include "platform/rtc/data_channel.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc {

using platform::bytes::Bytes;

namespace {

DataChannelReadyState from_rtc(platform::rtc::ReadyState state) {
    const auto raw = static_cast<uint8_t>(state);
    return raw >= 1 && raw <= 4 ? static_cast<DataChannelReadyState>(raw)
                                : DataChannelReadyState::Unspecified;
}

class RtcDataChannelPort final : public DataChannelPort {
  public:
    explicit RtcDataChannelPort(std::shared_ptr<platform::rtc::DataChannel> channel)
        : channel_(std::move(channel)) {}

    const std::string& label() const override { return channel_->label(); }
    DataChannelReadyState ready_state() const override { return from_rtc(channel_->ready_state()); }
    tl::expected<size_t, SendError> send(Bytes message) override {
        auto sent = channel_->send_binary(std::move(message));
        if (!sent) {
            const SendFailure kind = sent.error().code == platform::rtc::sctp::ErrorCode::NotOpen
                                         ? SendFailure::ChannelClosed
                                         : SendFailure::Other;
            return tl::unexpected(SendError{kind, std::move(sent.error().text)});
        }
        return *sent;
    }
    uint64_t buffered_amount() const override { return channel_->buffered_amount(); }
    // The stack's close only starts the stream reset; it has no failure to report.
    tl::expected<void, std::string> close() override {
        channel_->close();
        return {};
    }
    // The stack hands its open event to one handler only, so a handler that replaces another on
    // an open channel would never run; this one runs at once then, and still only once.
    void on_open(std::function<void()> handler) override {
        if (!handler) {
            channel_->on_open(nullptr);
            return;
        }
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto once = [handler = std::move(handler), ran]() {
            if (!ran->exchange(true)) {
                handler();
            }
        };
        channel_->on_open(once);
        if (channel_->ready_state() == platform::rtc::ReadyState::Open) {
            once();
        }
    }
    void on_message(std::function<void(Bytes)> handler) override {
        if (!handler) {
            channel_->on_message(nullptr);
            return;
        }
        // Text and binary messages are alike to the tunnel.
        channel_->on_message(
            [handler = std::move(handler)](const platform::rtc::DataChannelMessage& message) {
                handler(message.data);
            });
    }
    void on_close(std::function<void()> handler) override {
        channel_->on_close(std::move(handler));
    }
    void on_error(std::function<void(std::string)> handler) override {
        if (!handler) {
            channel_->on_error(nullptr);
            return;
        }
        channel_->on_error(
            [handler = std::move(handler)](const platform::rtc::DataChannelError& error) {
                handler(error.text);
            });
    }

  private:
    std::shared_ptr<platform::rtc::DataChannel> channel_;
};

}  // namespace

std::shared_ptr<DataChannelPort> make_rtc_data_channel_port(
    std::shared_ptr<platform::rtc::DataChannel> data_channel) {
    return std::make_shared<RtcDataChannelPort>(std::move(data_channel));
}

}  // namespace velmora_qor_webrtc
