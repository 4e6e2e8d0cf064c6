// Frame dispatch: the payload of one data frame to the Python handler, a protocol handler's queue
// or the connection's backend, and what happens when the receiving side is gone.
#include <string>
#include <vector>

#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using channel::ChannelResult;
using channel::PythonHandlerMessage;
using platform::bytes::Bytes;

constexpr const char* kFrameTarget = "velmora_qor_webrtc::channel::frame_handling";

class ChannelFrameHandling : public WithRuntime {
  protected:
    void SetUp() override {
        WithRuntime::SetUp();
        set_verbose_logging(false);
        log().clear();
    }
    static LogCapture& log() { return LogCapture::get(); }
    static ChannelResult dispatch(Rig& b, uint32_t conn_no, Bytes payload) {
        return rt()->block_on(b.channel->dispatch_frame(conn_no, std::move(payload)));
    }
};

void register_python_connection(channel::Channel& ch, uint32_t conn_no) {
    auto& state = std::get<channel::PythonHandlerState>(ch.protocol_state);
    std::lock_guard lock(*state.mu);
    state.active_connections->insert(conn_no);
}

// ---- backend path ----

TEST_F(ChannelFrameHandling, BackendReceivesPayloadsInOrderAndQuietly) {
    Rig b;
    TcpPair backend = loopback_pair(rt()->io());
    b.connections.insert(3, loopback_conn("ch", 3, backend));
    EXPECT_TRUE(dispatch(b, 3, bytes_of("ab")));
    EXPECT_TRUE(dispatch(b, 3, bytes_of("cd")));
    EXPECT_EQ(read_from(backend.far, 4).bytes, "abcd");
    // With the verbose flag off a successful dispatch logs nothing.
    EXPECT_TRUE(log().messages(kFrameTarget).empty());
}

TEST_F(ChannelFrameHandling, UnknownConnectionDropsThePayloadAndSucceeds) {
    Rig b;
    EXPECT_TRUE(dispatch(b, 9, bytes_of("lost")));
    EXPECT_EQ(log().messages(kFrameTarget),
              std::vector<std::string>{"Connection not found for forwarding data, data lost "
                                       "(channel_id: ch, conn_no: 9)"});
}

TEST_F(ChannelFrameHandling, DeadBackendClosesTheConnectionWithConnectionLost) {
    Rig b;
    TcpPair backend = loopback_pair(rt()->io());
    Conn conn = loopback_conn("ch", 3, backend);
    conn.backend_task->abort();
    b.connections.insert(3, std::move(conn));
    ASSERT_TRUE(wait_until([&] {
        bool closed = false;
        b.connections.update(3, [&](Conn& c) { closed = c.data_tx.is_closed(); });
        return closed;
    }));

    ChannelResult result = dispatch(b, 3, bytes_of("late"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Backend task for connection 3 is dead");
    EXPECT_TRUE(log().has(kFrameTarget,
                          "Backend task is dead, closing connection (channel_id: ch, conn_no: 3)"));
    const auto closes = close_connections_sent(*b.fake);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0],
              (std::pair<uint32_t, uint8_t>{3, to_code(CloseConnectionReason::ConnectionLost)}));
    EXPECT_FALSE(b.connections.contains(3));
    Received got = read_until_eof(backend.far);
    EXPECT_EQ(got.bytes, "");
    EXPECT_TRUE(got.eof);
}

TEST_F(ChannelFrameHandling, VerboseModeShowsPayloadsAsEscapedByteStrings) {
    struct Case {
        std::string payload;
        std::vector<std::string> logged;
    };
    const std::string hundred(100, 'a');
    const std::string long_one = std::string(50, 'b') + std::string(51, 'c');
    const std::string forwarding =
        "Forwarding bytes via lock-free channel (channel_id: ch, conn_no: 3, payload_len: ";
    const Case cases[] = {
        {"", {forwarding + "0)"}},
        {hundred,
         {forwarding + "100)",
          "Payload for backend (channel_id: ch, payload: b\"" + hundred + "\")"}},
        {long_one,
         {forwarding + "101)", "Large payload first bytes (channel_id: ch, first_bytes: b\"" +
                                   std::string(50, 'b') + "\")"}},
        {std::string("q\"b\\s\0\t\n\r\x7f\xff~ ", 13),
         {forwarding + "13)",
          R"(Payload for backend (channel_id: ch, payload: b"q\"b\\s\0\t\n\r\x7f\xff~ "))"}},
    };
    set_verbose_logging(true);
    Rig b;
    TcpPair backend = loopback_pair(rt()->io());
    b.connections.insert(3, loopback_conn("ch", 3, backend));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.size());
        log().clear();
        EXPECT_TRUE(dispatch(b, 3, bytes_of(c.payload)));
        EXPECT_EQ(log().messages(kFrameTarget), c.logged);
    }
    set_verbose_logging(false);
}

// ---- protocol-handler queues ----

TEST_F(ChannelFrameHandling, HandlerQueueIsUsedFirstAndDroppedOnceClosed) {
    Rig b;
    TcpPair backend = loopback_pair(rt()->io());
    b.connections.insert(4, loopback_conn("ch", 4, backend));
    auto [tx, rx] = platform::async::bounded_channel<Bytes>(1);
    b.channel->handlers.senders.insert(4, tx);

    EXPECT_TRUE(dispatch(b, 4, bytes_of("x")));
    // The queue is full: the next dispatch waits for room.
    auto waiting = rt()->spawn(b.channel->dispatch_frame(4, bytes_of("y")));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_EQ(rx.try_recv()->view(), "x");
    auto second = waiting.wait_for(5s);
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE(**second);
    EXPECT_EQ(rx.try_recv()->view(), "y");
    EXPECT_EQ(read_from(backend.far, 1, 100ms).bytes, "");  // nothing went to the backend

    rx.close();
    ChannelResult result = dispatch(b, 4, bytes_of("z"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Handler channel closed for connection 4");
    EXPECT_TRUE(log().has(kFrameTarget,
                          "Failed to forward frame to handler, removing sender (channel_id: ch, "
                          "conn_no: 4, error: channel closed)"));
    EXPECT_FALSE(b.channel->handlers.senders.contains(4));
}

// ---- Python-handler mode ----

TEST_F(ChannelFrameHandling, PythonHandlerGetsDataOnlyForRegisteredConnections) {
    Rig b({.conversation_type = "python_handler", .python_handler = true});
    EXPECT_TRUE(dispatch(b, 2, bytes_of("early")));
    EXPECT_TRUE(log().has(kFrameTarget,
                          "Data received for unregistered PythonHandler connection (channel_id: "
                          "ch, conn_no: 2), dropping 5 bytes"));
    EXPECT_FALSE(b.python_rx->try_recv());

    register_python_connection(*b.channel, 2);
    EXPECT_TRUE(dispatch(b, 2, bytes_of("data")));
    auto message = b.python_rx->try_recv();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, PythonHandlerMessage::Kind::Data);
    EXPECT_EQ(message->conn_no, 2u);
    EXPECT_EQ(message->payload.view(), "data");
}

TEST_F(ChannelFrameHandling, PythonHandlerFailuresWhenItsQueueIsMissingOrClosed) {
    struct Case {
        bool drop_sender;  // else the handler's end of the queue is gone
        const char* error;
        const char* logged;
    };
    for (const Case& c :
         {Case{true, "PythonHandler mode missing python_handler_tx",
               "PythonHandler mode but python_handler_tx is None (channel_id: ch)"},
          Case{
              false, "Python handler channel closed",
              "Python handler channel closed, cannot forward data (channel_id: ch, conn_no: 2)"}}) {
        SCOPED_TRACE(c.error);
        log().clear();
        Rig b({.conversation_type = "python_handler", .python_handler = true});
        register_python_connection(*b.channel, 2);
        if (c.drop_sender) {
            b.channel->handlers.python_tx.reset();
        } else {
            b.python_rx.reset();
        }
        ChannelResult result = dispatch(b, 2, bytes_of("data"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(log().has(kFrameTarget, c.logged));
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
