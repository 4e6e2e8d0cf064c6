/*
 * Builds a Channel for a test: a fresh receive queue, an optional bounded queue to a Python
 * handler, and a fake data channel unless the options bring one, all passed to Channel::create.
 * The ends a test needs to drive or watch the channel come back in TestChannel.
 */
#include "velmora-qor-webrtc/tests/support/test_channel.hpp"

#include <utility>

#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"

namespace test_support {

tl::expected<TestChannel, std::string> make_test_channel(TestChannelOptions options) {
    TestChannel made;
    auto [queue_tx, queue_rx] = platform::async::unbounded_channel<platform::bytes::Bytes>();
    // Copied before queue_tx is moved into the shared sender below, so both sending ends are
    // valid.
    if (options.keep_queue_sender) {
        made.queue_sender.emplace(queue_tx);
    }
    made.receive_queue_sender = channel::ReceiveQueueSender(std::move(queue_tx));
    std::optional<platform::async::BoundedSender<channel::PythonHandlerMessage>> python_tx;
    // Without a capacity, python_tx stays empty and python_rx stays unset.
    if (options.python_queue_capacity) {
        auto [ptx, prx] = platform::async::bounded_channel<channel::PythonHandlerMessage>(
            *options.python_queue_capacity);
        python_tx.emplace(std::move(ptx));
        made.python_rx.emplace(std::move(prx));
    }
    if (!options.webrtc) {
        // When options.webrtc is given this branch is skipped and made.fake stays null.
        made.fake = options.fake ? options.fake : std::make_shared<FakeDataChannel>();
        options.webrtc.emplace(WebRtcDataChannel::create(made.fake, SendObserverSlot{}));
    }
    // A null runtime falls back to the tests' shared rt().
    auto created = channel::Channel::create(channel::ChannelInputs{
        .runtime = options.runtime ? std::move(options.runtime) : rt(),
        .webrtc = std::move(*options.webrtc),
        .receive_queue = std::move(queue_rx),
        .receive_queue_sender = made.receive_queue_sender,
        .channel_id = std::move(options.channel_id),
        .conversation_id = std::move(options.conversation_id),
        .client_version = std::move(options.client_version),
        .timeouts = options.timeouts,
        .protocol_settings = std::move(options.settings),
        .server_mode = options.server_mode,
        .shutdown_notify = std::move(options.shutdown_notify),
        .capabilities = options.capabilities,
        .python_handler_tx = std::move(python_tx),
        .services = std::move(options.services),
        .open_services = std::move(options.open_services),
    });
    // The refusal's text is passed on unchanged.
    if (!created) {
        return tl::make_unexpected(std::move(created.error()));
    }
    made.channel = std::move(*created);
    return made;
}

}  // namespace test_support
