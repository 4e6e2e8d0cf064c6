#pragma once
// One Channel made as a tube would make it, over a fake data channel unless the test brings its
// own. Each option has the value most tests want, so a test names only what it is about.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"
#include "velmora-qor-webrtc/tests/support/fake_data_channel.hpp"

namespace test_support {

using namespace velmora_qor_webrtc;

struct TestChannelOptions {
    channel::ProtocolSettings settings = {{"conversationType", "tunnel"}};
    std::string channel_id = "ch";
    std::string conversation_id = "conv";
    std::string client_version = "ms16.5.0";
    bool server_mode = false;
    Capabilities capabilities = Capabilities::NONE;
    std::optional<channel::TunnelTimeouts> timeouts = std::nullopt;
    // Null: the tests' shared runtime.
    RuntimeHandle runtime = nullptr;
    // The data channel the Channel sends on; none: a fresh fake (the one given in `fake` if set).
    std::optional<WebRtcDataChannel> webrtc = std::nullopt;
    std::shared_ptr<FakeDataChannel> fake = nullptr;
    platform::async::Notify shutdown_notify = platform::async::Notify();
    // A queue to a Python handler task of this capacity; none: the tube serves no such handler.
    std::optional<size_t> python_queue_capacity = std::nullopt;
    // Also hand back a plain sending end of the receive queue, which keeps the queue open when
    // the shared slot is cleared.
    bool keep_queue_sender = false;
    channel::ChannelServices services = channel::default_channel_services();
    channel::OpenConnectionServices open_services = channel::default_open_connection_services();
};

struct TestChannel {
    std::unique_ptr<channel::Channel> channel;
    // The fake under the channel; null when the options brought a data channel of their own.
    std::shared_ptr<FakeDataChannel> fake;
    channel::ReceiveQueueSender receive_queue_sender;
    std::optional<platform::async::UnboundedSender<platform::bytes::Bytes>> queue_sender;
    std::optional<platform::async::Receiver<channel::PythonHandlerMessage>> python_rx;
};

// The error is Channel::create's refusal.
tl::expected<TestChannel, std::string> make_test_channel(TestChannelOptions options = {});

}  // namespace test_support
