// Channel creation on a tube: the run timeouts, the recording flag, the set-up's hand-over of
// early messages and the tube's handles it passes on, the local listener of a server-mode channel,
// and a second channel under a name in use.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/channel/server.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/metrics/tracker.hpp"
#include "velmora-qor-webrtc/src/tube/channel_creation.hpp"
#include "velmora-qor-webrtc/tests/support/test_channel.hpp"
#include "velmora-qor-webrtc/tests/tube_channel_fixture.hpp"

namespace tube_channel_test {
namespace {

using nlohmann::json;

// The port 0 lets the kernel pick a free port, so each channel created with these settings gets
// its own listener, as the second channel in the server-mode test expects.
const ProtocolSettings kPortForwardListen = {{"conversationType", "tunnel"},
                                             {"local_listen_addr", "127.0.0.1:0"}};
// Client-side tunnel settings with no local_listen_addr, so creation here is expected to start no
// listener.
const ProtocolSettings kClientTunnel = {
    {"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}};

// Runs create_channel_with_listener with a fixed callback token, an empty vlt config and no
// timeout, so the tests vary only the name, data channel, settings and client version. The token
// is the text the log check later searches for. Passing std::nullopt as client_version leads to
// the "client_version is required" refusal.
Task<tl::expected<std::optional<ChannelListener>, std::string>> creation_test_create(
    std::shared_ptr<Tube> tube, std::string name, WebRtcDataChannel dc, ProtocolSettings settings,
    std::optional<std::string> client_version = std::string("ms16.5.0")) {
    // The arguments are moved in, so the caller's tube pointer, data channel and settings are
    // given up to the creation task.
    CreateChannelArgs args{
        .channel_name = std::move(name),
        .data_channel = std::move(dc),
        .timeout_seconds = std::nullopt,
        .protocol_settings = std::move(settings),
        .callback_token = std::string("cb-token-7f3a"),
        .vlt_config = std::string(""),
        .client_version = std::move(client_version),
        .python_handler_tx = std::nullopt,
    };
    auto creating = create_channel_with_listener(std::move(tube), std::move(args));
    co_return co_await std::move(creating);
}

// A TCP listener on 127.0.0.1 that the test owns and does not share.
struct CreationTestListener {
    // Stays -1 until the constructor's socket call.
    int fd = -1;
    // Filled from getsockname, because bind asks for port 0 and the kernel chooses the port.
    uint16_t port = 0;
    // Binds and listens on loopback so the port is truly taken while the object lives. The refusal
    // test relies on this to get "Address already in use" when a channel asks for the same
    // address.
    CreationTestListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~CreationTestListener() { ::close(fd); }
};

bool creation_test_can_connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Binds a socket to ::1 on port 0 to probe for IPv6 loopback. It returns false when the socket
// cannot be made or the bind fails, so the IPv6 test is skipped on such hosts instead of failing.
bool creation_test_has_ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Each case feeds the seconds to tunnel_timeouts_from and compares the debug text. The read
// timeout equals the seconds and the guacd handshake is two thirds of them: 3 gives 2s, 2.5 gives
// 1.666666667s, and 0.3 gives 300ms and 200ms. Zero gives zero durations. An absent, negative,
// NaN, infinite or too-large value (1e30) gives None.
TEST(TubeChannelCreation, TunnelTimeoutsFollowTheSeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<double> seconds;
        std::string debug;
    } cases[] = {
        {3.0, "Some(TunnelTimeouts { read: 3s, guacd_handshake: 2s })"},
        {2.5, "Some(TunnelTimeouts { read: 2.5s, guacd_handshake: 1.666666667s })"},
        {0.3, "Some(TunnelTimeouts { read: 300ms, guacd_handshake: 200ms })"},
        {0.0, "Some(TunnelTimeouts { read: 0ns, guacd_handshake: 0ns })"},
        {std::nullopt, "None"},
        {-1.0, "None"},
        {nan, "None"},
        {inf, "None"},
        {1e30, "None"},
    };
    for (const auto& c : cases) {
        const auto timeouts = tunnel_timeouts_from(c.seconds);
        // On failure, the message is tagged with the input, or "none" for the absent case.
        EXPECT_EQ(tunnel_timeouts_debug(timeouts), c.debug)
            << (c.seconds ? std::to_string(*c.seconds) : "none");
    }
    // Checks the Duration fields directly too, not only their text form.
    const auto three = tunnel_timeouts_from(3.0);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->read, platform::async::Duration::from_secs(3));
    EXPECT_EQ(three->guacd_handshake, platform::async::Duration::from_secs(2));
}

// Only a JSON boolean true at guacd_params.recordingenabled turns recording on. The string "true",
// the number 1, another key spelling, a guacd_params that is a string or an array, the key at top
// level, and empty settings all give false.
TEST(TubeChannelCreation, RecordingIsOnOnlyForTheJsonTrue) {
    const struct {
        ProtocolSettings settings;
        bool enabled;
    } cases[] = {
        {{{"guacd_params", {{"recordingenabled", true}}}}, true},
        {{{"guacd_params", {{"recordingenabled", false}}}}, false},
        {{{"guacd_params", {{"recordingenabled", "true"}}}}, false},
        {{{"guacd_params", {{"recordingenabled", 1}}}}, false},
        {{{"guacd_params", {{"recording_enabled", true}}}}, false},
        {{{"guacd_params", "recordingenabled"}}, false},
        {{{"guacd_params", json::array({true})}}, false},
        {{{"recordingenabled", true}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // Dumps the settings so a failing case shows which input it was.
        EXPECT_EQ(recording_enabled_in(c.settings), c.enabled) << json(c.settings).dump();
    }
}

using TubeChannelCreationTest = TubeChannelTest;

// Messages that came before the Channel existed reach its queue first, in arrival order, each
// counted once; the channel keeps the callback token and configuration for the router reports.
TEST_F(TubeChannelCreationTest, SetUpHandsEarlyMessagesOverInOrder) {
    auto tube = make_tube(false, "conv-early");
    FakeEnd end = make_fake_end("conv-early");
    // Registers the conversation with the metrics collector before any delivery, so a tracker
    // exists to count the messages; update_tracker reads that count below.
    metrics::METRICS_COLLECTOR().register_connection("conv-early", tube->id);
    // Five one-byte messages "a" to "e" arrive before set-up creates the channel.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(end.fake->deliver(Bytes::copy_from(std::string(1, char('a' + i)))));
    }
    auto built = run_on_runtime(
        setup_channel_for_data_channel(tube, ChannelSetup{
                                                 .name = "conv-early",
                                                 .settings = kClientTunnel,
                                                 .server_mode = false,
                                                 .callback_token = "cb-early",
                                                 .vlt_config = "cfg-early",
                                                 .client_version = "ms16.5.0",
                                                 .python_handler_tx = std::nullopt,
                                                 .timeouts = tunnel_timeouts_from(3.0),
                                                 .data_channel = end.data_channel,
                                                 .peer_connection = tube->peer_connection.load(),
                                             }));
    ASSERT_TRUE(built) << built.error();
    channel::Channel& ch = **built;
    // "f" arrives after set-up, so it must queue behind the early ones to give "abcdef".
    ASSERT_TRUE(end.fake->deliver(Bytes::copy_from(std::string("f"))));
    std::string order;
    // Drains without waiting; the loop ends at the first empty try_recv.
    while (auto message = ch.receive_queue->try_recv()) {
        order += std::string(message->span().begin(), message->span().end());
    }
    EXPECT_EQ(order, "abcdef");
    uint64_t received = 0;
    ASSERT_TRUE(metrics::METRICS_COLLECTOR().update_tracker(
        "conv-early",
        [&](metrics::ConnectionTracker& t) { received = t.counters.messages_received.load(); }));
    // Six is five early messages plus one late one. A message handed over twice would push the
    // count above six.
    EXPECT_EQ(received, 6u);
    EXPECT_EQ(ch.channel_id, "conv-early");
    EXPECT_EQ(ch.conversation_id, "conv-early");
    EXPECT_EQ(ch.timeouts.read, platform::async::Duration::from_secs(3));
    // The settings are passed separately: recording_enabled comes from them, while the token,
    // config and version come from the channel.
    const ChannelMetadata meta =
        channel_metadata_for(ch, {{"guacd_params", {{"recordingenabled", true}}}});
    EXPECT_EQ(meta.callback_token, "cb-early");
    EXPECT_EQ(meta.vlt_config, "cfg-early");
    EXPECT_EQ(meta.client_version, "ms16.5.0");
    EXPECT_TRUE(meta.recording_enabled);
}

// The channel gets the tube's video output and its task-report queue, on which the channel's
// watched tasks report to the tube's close.
TEST_F(TubeChannelCreationTest, SetUpHandsTheChannelTheTubesVideoOutputAndReportQueue) {
    auto tube = make_tube(false, "conv-handles");
    FakeEnd end = make_fake_end("conv-handles");
    // The pointer is compared by identity only; the value 7 does not matter.
    auto video = std::make_shared<int>(7);
    tube->video_output.value = video;
    auto built = run_on_runtime(
        setup_channel_for_data_channel(tube, ChannelSetup{
                                                 .name = "conv-handles",
                                                 .settings = kClientTunnel,
                                                 .client_version = "ms16.5.0",
                                                 .data_channel = end.data_channel,
                                                 .peer_connection = tube->peer_connection.load(),
                                             }));
    ASSERT_TRUE(built) << built.error();
    channel::Channel& ch = **built;
    EXPECT_EQ(ch.video_output, video);
    ASSERT_TRUE(ch.task_report_tx);
    // A monostate report sent on the channel's sender must come out of the tube's receiver, which
    // shows both ends belong to the same queue.
    ASSERT_TRUE(ch.task_report_tx->send(std::monostate{}));
    auto reports = tube->task_report_rx.value->try_recv();
    EXPECT_TRUE(reports) << "the report reaches the tube's own queue";
}

TEST_F(TubeChannelCreationTest, ServerModePortForwardListensOnARealPort) {
    auto tube = make_tube(true, "conv-listen");
    FakeEnd end = make_fake_end("conv-listen");
    // A server-mode tube with a listen address, so creation is expected to return a listener.
    auto created = run_on_runtime(
        creation_test_create(tube, "conv-listen", end.data_channel, kPortForwardListen));
    ASSERT_TRUE(created) << created.error();
    // The outer check is creation's success; this inner one checks that a listener is present.
    ASSERT_TRUE(*created);
    const ChannelListener listener = **created;
    EXPECT_NE(listener.port, 0);
    // The reported address is the requested host with the real port in place of 0.
    EXPECT_EQ(listener.address, "127.0.0.1:" + std::to_string(listener.port));
    EXPECT_TRUE(creation_test_can_connect(listener.port));
    // Registered under its name: metadata, notifier and close-reason cell.
    EXPECT_TRUE(run_on_runtime(tube->has_active_channels()));
    EXPECT_EQ(tube->channel_shutdown_notifiers.value.count("conv-listen"), 1u);
    EXPECT_EQ(tube->channel_close_reasons.value.count("conv-listen"), 1u);
    EXPECT_EQ(tube->channel_metadata.value.at("conv-listen").callback_token, "cb-token-7f3a");

    // Through the tube's own operation the same channel set-up gives the port alone.
    FakeEnd second = make_fake_end("conv-listen-2");
    // The tube's own create_channel returns just the port. It is a second ephemeral listener, so
    // it must differ from the first.
    auto port =
        run_on_runtime(tube->create_channel("conv-listen-2", second.data_channel, std::nullopt,
                                            kPortForwardListen, "cb", "", std::string("ms16.5.0")));
    ASSERT_TRUE(port) << port.error();
    ASSERT_TRUE(*port);
    EXPECT_NE(**port, 0);
    EXPECT_NE(**port, listener.port);
}

TEST_F(TubeChannelCreationTest, IPv6ListenerIsReportedInBrackets) {
    if (!creation_test_has_ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    auto tube = make_tube(true, "conv-v6");
    FakeEnd end = make_fake_end("conv-v6");
    ProtocolSettings settings = {{"conversationType", "tunnel"}, {"local_listen_addr", "[::1]:0"}};
    auto created =
        run_on_runtime(creation_test_create(tube, "conv-v6", end.data_channel, settings));
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(*created);
    // With IPv6, the host is bracketed before the ":port", for example "[::1]:" followed by the
    // port.
    EXPECT_EQ((*created)->address, "[::1]:" + std::to_string((*created)->port));
}

// The python handler and the database tunnel type start no listener even when given a listen
// address, and a tunnel without an address starts none either. Each creation still succeeds and
// registers metadata.
TEST_F(TubeChannelCreationTest, ProtocolsWithoutAListenerStartNone) {
    auto tube = make_tube(true, "conv-none");
    auto [handler_tx, handler_rx] =
        platform::async::bounded_channel<channel::PythonHandlerMessage>(8);
    const struct {
        std::string name;
        ProtocolSettings settings;
        std::optional<PythonHandlerSender> handler;
    } cases[] = {
        {"python",
         {{"conversationType", "python_handler"}, {"local_listen_addr", "127.0.0.1:0"}},
         handler_tx},
        {"database",
         {{"conversationType", "mysql"},
          {"tunnelType", "database"},
          {"local_listen_addr", "127.0.0.1:0"}},
         std::nullopt},
        {"no-address", {{"conversationType", "tunnel"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeEnd end = make_fake_end(c.name);
        auto created = run_on_runtime(
            create_channel_with_listener(tube, CreateChannelArgs{
                                                   .channel_name = c.name,
                                                   .data_channel = end.data_channel,
                                                   .timeout_seconds = std::nullopt,
                                                   .protocol_settings = c.settings,
                                                   .callback_token = std::nullopt,
                                                   .vlt_config = std::nullopt,
                                                   .client_version = std::string("ms16.5.0"),
                                                   .python_handler_tx = c.handler,
                                               }));
        ASSERT_TRUE(created) << c.name << ": " << created.error();
        EXPECT_FALSE(*created) << c.name;
        EXPECT_EQ(tube->channel_metadata.value.count(c.name), 1u) << c.name;
    }
}

// Each refusal's error text is compared exactly, and afterwards the tube holds no metadata,
// notifier or close-reason entry for "x".
TEST_F(TubeChannelCreationTest, RefusalsCarryTheirTextsAndLeaveNothingBehind) {
    // Holds a port for the whole test so the "taken" case collides with it.
    CreationTestListener plain;
    auto tube = make_tube(true, "conv-fail");
    const auto listen_on = [](const std::string& address) {
        return ProtocolSettings{{"conversationType", "tunnel"}, {"local_listen_addr", address}};
    };
    const std::string taken = "127.0.0.1:" + std::to_string(plain.port);
    const struct {
        ProtocolSettings settings;
        std::optional<std::string> client_version;
        std::string error;
    } cases[] = {
        {listen_on("localhost:8080"), "ms16.5.0",
         "Failed to start server for channel x: Invalid server address 'localhost:8080': invalid "
         "socket address syntax"},
        {listen_on(taken), "ms16.5.0",
         "Failed to start server for channel x: Failed to bind to " + taken +
             ": Address already in use"},
        {kPortForwardListen, std::nullopt, "client_version is required for channel creation"},
        {{{"conversationType", 5}}, "ms16.5.0", "conversationType is not a string"},
    };
    for (const auto& c : cases) {
        FakeEnd end = make_fake_end("x");
        auto created = run_on_runtime(
            creation_test_create(tube, "x", end.data_channel, c.settings, c.client_version));
        ASSERT_FALSE(created) << c.error;
        EXPECT_EQ(created.error(), c.error);
        // The name stays free: the channel that failed holds no entry of the tube.
        EXPECT_EQ(tube->channel_metadata.value.count("x"), 0u) << c.error;
        EXPECT_EQ(tube->channel_shutdown_notifiers.value.count("x"), 0u) << c.error;
        EXPECT_EQ(tube->channel_close_reasons.value.count("x"), 0u) << c.error;
    }
    // A tube made with its fourth argument false; even a client tunnel on it is refused with the
    // peer-connection text.
    auto no_pc = make_tube(true, "conv-no-pc", std::nullopt, false);
    FakeEnd end = make_fake_end("y");
    auto created =
        run_on_runtime(creation_test_create(no_pc, "y", end.data_channel, kClientTunnel));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "No peer connection available for activity tracking");
}

// A second channel under a name in use replaces the first one's metadata, notifier and
// close-reason cell; the first one runs on.
TEST_F(TubeChannelCreationTest, ASecondChannelUnderANameInUseReplacesItsEntries) {
    auto& logs = test_support::LogCapture::get();
    // Verbose logging is turned on so the token check below covers verbose lines too.
    set_verbose_logging(true);
    auto tube = make_tube(true, "conv-dup");
    FakeEnd first = make_fake_end("conv-dup");
    auto created = run_on_runtime(
        creation_test_create(tube, "conv-dup", first.data_channel, kPortForwardListen));
    ASSERT_TRUE(created) << created.error();
    // Copies of the first channel's cell and notifier, kept to compare identity after the
    // replacement.
    const CloseReasonCell first_cell = tube->channel_close_reasons.value.at("conv-dup");
    const platform::async::Notify first_notifier =
        tube->channel_shutdown_notifiers.value.at("conv-dup");

    FakeEnd second = make_fake_end("conv-dup");
    auto again = run_on_runtime(
        creation_test_create(tube, "conv-dup", second.data_channel, kPortForwardListen));
    ASSERT_TRUE(again) << again.error();
    const CloseReasonCell second_cell = tube->channel_close_reasons.value.at("conv-dup");
    // shares_state_with compares the underlying shared state, so a fresh cell reads false even if
    // its contents match.
    EXPECT_FALSE(second_cell.shares_state_with(first_cell));
    EXPECT_FALSE(
        same_notifier(tube->channel_shutdown_notifiers.value.at("conv-dup"), first_notifier));
    // A size of one shows the second channel replaced the entry rather than adding one.
    ASSERT_EQ(tube->channel_metadata.value.size(), 1u);
    // The metadata's owner must be the second channel's cell.
    EXPECT_TRUE(tube->channel_metadata.value.at("conv-dup").owner.shares_state_with(second_cell));
    // Both listen where they did.
    EXPECT_TRUE(creation_test_can_connect((*created)->port));
    EXPECT_TRUE(creation_test_can_connect((*again)->port));

    // Callback tokens never reach a log line, verbose or not.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find("cb-token-7f3a"), std::string::npos) << line.message;
    }
    // Proves verbose lines were actually logged, so the token's absence above is not just an empty
    // log.
    EXPECT_FALSE(logs.containing(kTubeTarget, "create_channel: Initial parameters.").empty());
}

// A tube without a conversation registers no metrics of its own, so its first channel may be the
// process's first metrics user, on a worker thread: creation must still finish.
TEST_F(TubeChannelCreationTest, FirstMetricsUserOnAWorkerThreadDoesNotStall) {
    // With no conversation id, the tube registers no metrics of its own.
    auto tube = make_tube(false, std::nullopt);
    FakeEnd end = make_fake_end("control");
    auto creating = creation_test_create(tube, "control", end.data_channel, kClientTunnel);
    // Bounds creation at five seconds. The outer expected fails on timeout, and the inner one is
    // creation's own result.
    auto bounded =
        platform::async::timeout(platform::async::Duration::from_secs(5), std::move(creating));
    auto created = run_on_runtime(std::move(bounded));
    ASSERT_TRUE(created) << "create_channel did not finish";
    ASSERT_TRUE(*created) << created->error();
    // Creation itself is expected to register "control" with the collector.
    EXPECT_TRUE(metrics::METRICS_COLLECTOR().is_registered("control"));
}

TEST_F(TubeChannelCreationTest, ListenerSocketIsNotInheritedByChildren) {
    auto tube = make_tube(true, "conv-exec");
    // Builds the channel directly, outside the tube's creation path, then starts its server on an
    // ephemeral port.
    auto made = test_support::make_test_channel({.settings = kPortForwardListen,
                                                 .channel_id = "conv-exec",
                                                 .server_mode = true,
                                                 .runtime = tube->runtime});
    ASSERT_TRUE(made) << made.error();
    auto bound = run_on_runtime(channel::start_server(*made->channel, "127.0.0.1:0"));
    ASSERT_TRUE(bound) << bound.error();
    // The server handle is type-erased; the test casts it to the asio acceptor to reach its native
    // descriptor.
    auto acceptor =
        std::static_pointer_cast<asio::ip::tcp::acceptor>(*made->channel->server.handle);
    const int flags = ::fcntl(acceptor->native_handle(), F_GETFD);
    // With FD_CLOEXEC set, programs started through exec do not inherit the listening socket.
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    // Stops the server so the port is released before the test ends.
    run_on_runtime(made->channel->stop_server());
}

}  // namespace
}  // namespace tube_channel_test
