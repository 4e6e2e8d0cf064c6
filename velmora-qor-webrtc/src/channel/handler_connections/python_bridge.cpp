// The handler that hands a connection to Python: the peer's bytes go to the tube's Python handler
// as events, and Python's bytes and its close come back through the table of bridged
// connections, where the Python side finds a connection by its data channel and number.
#include <map>
#include <mutex>
#include <utility>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/handler_connections.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

namespace {

// One bridged connection, shared between run_connection and the calls that come from Python. The
// table entry and each caller's shared_ptr keep it alive.
struct BridgedConnection {
    BridgedConnection(HandlerConnection c, HandlerBytesSender o)
        : connection(std::move(c)), outbound(std::move(o)) {}

    HandlerConnection connection;
    // The constructor always sets this, and send_to_bridged_connection uses it without a check.
    // Python's bytes reach the peer through it.
    std::optional<HandlerBytesSender> outbound;
    // close_bridged_connection sets this before it ends the inbound stream. run_connection then
    // knows Python has already closed and sends neither a second close frame nor ConnectionClosed.
    std::atomic<bool> closed_by_python{false};
};

using BridgeKey = std::pair<const DataChannelPort*, uint32_t>;

// Keyed by the data channel's address together with the number, so the same number on two data
// channels makes two entries. Every read and write below takes mu.
struct BridgeTable {
    std::mutex mu;
    std::map<BridgeKey, std::shared_ptr<BridgedConnection>> entries;
};

BridgeTable& bridge_table() {
    // Created on the first call and never deleted.
    static BridgeTable* table = new BridgeTable;  // outlives every task that may still use it
    return *table;
}

BridgeKey key_of(const HandlerConnection& connection) {
    // This is the same data channel pointer that the Python side passes to find_bridged.
    return {connection.webrtc.data_channel().get(), connection.conn_no};
}

std::shared_ptr<BridgedConnection> find_bridged(const DataChannelPort* data_channel,
                                                uint32_t conn_no) {
    BridgeTable& table = bridge_table();
    std::lock_guard lock(table.mu);
    auto it = table.entries.find({data_channel, conn_no});
    // A shared_ptr copy is returned, so the entry stays usable after the lock is released even if
    // it is erased meanwhile.
    return it == table.entries.end() ? nullptr : it->second;
}

// Only this connection's own entry: the peer may have reopened the number meanwhile.
void forget_bridged(const std::shared_ptr<BridgedConnection>& entry) {
    BridgeTable& table = bridge_table();
    std::lock_guard lock(table.mu);
    auto it = table.entries.find(key_of(entry->connection));
    // The stored pointer is compared, so a newer entry under the same key is left in place.
    if (it != table.entries.end() && it->second == entry) {
        table.entries.erase(it);
    }
}

// Returns true while Python's queue accepts messages and false once it is closed. It waits for
// room, so a full queue holds the bridge back.
Task<bool> tell_python(const platform::async::BoundedSender<PythonHandlerMessage>& python_tx,
                       PythonHandlerMessage message) {
    auto sent = co_await python_tx.send(std::move(message));
    co_return sent.has_value();
}

class PythonBridgeHandler : public ProtocolHandler {
  public:
    explicit PythonBridgeHandler(platform::async::BoundedSender<PythonHandlerMessage> python_tx)
        : python_tx_(std::move(python_tx)) {}

    // Registers the entry before telling Python the connection is open, so Python can reply at
    // once. It then forwards each inbound buffer as Data until the inbound stream ends or Python's
    // queue closes.
    Task<HandlerResult> run_connection(HandlerParams, HandlerConnection connection,
                                       HandlerBytesReceiver inbound,
                                       HandlerBytesSender outbound) override {
        auto entry = std::make_shared<BridgedConnection>(connection, std::move(outbound));
        {
            BridgeTable& table = bridge_table();
            std::lock_guard lock(table.mu);
            // insert_or_assign replaces an older entry under the same key. That older run's
            // forget_bridged then leaves this one alone.
            table.entries.insert_or_assign(key_of(connection), entry);
        }
        const uint32_t conn_no = connection.conn_no;
        PythonHandlerMessage opened;
        opened.kind = PythonHandlerMessage::Kind::ConnectionOpened;
        opened.conn_no = conn_no;
        bool python_listens = co_await tell_python(python_tx_, std::move(opened));
        // If Python was not listening for ConnectionOpened, the loop never runs and cleanup
        // follows at once.
        while (python_listens) {
            std::optional<Bytes> data = co_await inbound.recv();
            // nullopt means the inbound stream has ended; close_bridged_connection causes this by
            // removing the sender.
            if (!data) {
                break;
            }
            PythonHandlerMessage message;
            message.kind = PythonHandlerMessage::Kind::Data;
            message.conn_no = conn_no;
            message.payload = std::move(*data);
            python_listens = co_await tell_python(python_tx_, std::move(message));
        }
        // Removed from the table first, so Python can no longer reach this connection while it
        // closes.
        forget_bridged(entry);
        // When Python's queue is closed, an error is returned and neither a close frame nor
        // ConnectionClosed is sent.
        if (!python_listens) {
            co_return tl::unexpected(
                tessel_handlers::GuacHandlerError::channel_error("Python handler queue closed"));
        }
        // If Python closed the connection, close_bridged_connection has already sent the close
        // frame, so neither step is repeated.
        if (!entry->closed_by_python.load()) {
            // The peer's side has ended; whatever is still open of it there is closed too.
            Bytes frame = close_connection_frame(connection.pool, conn_no,
                                                 CloseConnectionReason::Normal, std::nullopt);
            // The send result is ignored because the connection is ending either way.
            auto sending = connection.webrtc.send(std::move(frame));
            (void)co_await std::move(sending);
            PythonHandlerMessage closed;
            closed.kind = PythonHandlerMessage::Kind::ConnectionClosed;
            closed.conn_no = conn_no;
            (void)co_await tell_python(python_tx_, std::move(closed));
        }
        co_return HandlerResult{};
    }

  private:
    platform::async::BoundedSender<PythonHandlerMessage> python_tx_;
};

}  // namespace

// A registry holding only this handler under the given protocol. Every connection of that protocol
// feeds the same Python queue.
std::shared_ptr<HandlerRegistry> python_handler_registry(
    platform::async::BoundedSender<PythonHandlerMessage> python_tx, std::string protocol) {
    auto registry = std::make_shared<HandlerRegistry>();
    registry->register_handler(std::move(protocol),
                               std::make_shared<PythonBridgeHandler>(std::move(python_tx)));
    return registry;
}

// Returns nullopt when nothing is bridged under this key; otherwise, whether the bytes were queued
// for the peer after waiting for room.
Task<std::optional<bool>> send_to_bridged_connection(const DataChannelPort* data_channel,
                                                     uint32_t conn_no, Bytes data) {
    std::shared_ptr<BridgedConnection> entry = find_bridged(data_channel, conn_no);
    if (!entry) {
        co_return std::nullopt;
    }
    auto queued = co_await entry->outbound->send(std::move(data));
    co_return queued.has_value();
}

Task<std::optional<ChannelResult>> close_bridged_connection(const DataChannelPort* data_channel,
                                                            uint32_t conn_no,
                                                            CloseConnectionReason reason) {
    std::shared_ptr<BridgedConnection> entry = find_bridged(data_channel, conn_no);
    if (!entry) {
        co_return std::nullopt;
    }
    // Stored before the sender is removed, so run_connection sees the flag once its recv returns
    // nullopt.
    entry->closed_by_python.store(true);
    const HandlerConnection& connection = entry->connection;
    // Uses the reason Python gave, while run_connection's own close always uses Normal.
    Bytes frame = close_connection_frame(connection.pool, conn_no, reason, std::nullopt);
    auto sending = connection.webrtc.send(std::move(frame));
    auto sent = co_await std::move(sending);
    // Ends the handler's inbound stream, and with it the connection here.
    connection.senders.remove(conn_no);
    // The sender was removed even if the send failed, so the connection ends either way; only the
    // send's error text is returned.
    if (!sent) {
        co_return ChannelResult(tl::unexpected(sent.error().text));
    }
    VQ_DEBUG(kHandlerConnectionsTarget,
             "Python handler closed connection {} (reason: {}, channel: {}, conversation_id: {})",
             conn_no, reason, connection.channel_id, connection.conversation_id);
    co_return ChannelResult{};
}

}  // namespace velmora_qor_webrtc::channel
