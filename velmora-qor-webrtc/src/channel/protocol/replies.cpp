// The replies the control-message handlers send, built in pooled buffers.
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmora-qor-webrtc/src/channel/protocol/close_payload.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/detail.hpp"

namespace velmora_qor_webrtc::channel::detail {

using platform::async::Task;

// Returns null whenever the channel's protocol state holds any alternative other than
// PythonHandlerState, so every caller must check the pointer before using it.
PythonHandlerState* python_state(Channel& channel) {
    return std::get_if<PythonHandlerState>(&channel.protocol_state);
}

// The payload is the connection number as four big-endian bytes. The buffer goes back to the pool
// only after the send has finished, because the span handed to send_control_message points into
// it. The send's result is passed back as it is.
Task<ChannelResult> send_connection_opened(Channel& channel, uint32_t conn_no) {
    platform::bytes::BytesMut payload = channel.buffer_pool.acquire();
    payload.put_u32_be(conn_no);
    auto sent =
        co_await channel.send_control_message(ControlMessage::ConnectionOpened, payload.span());
    channel.buffer_pool.return_buffer(std::move(payload));
    co_return sent;
}

// The payload layout is left to write_close_connection_payload, with the text optional. The buffer
// is returned only after the awaited send, for the same reason as above.
Task<ChannelResult> send_close_connection(Channel& channel, uint32_t conn_no,
                                          CloseConnectionReason reason,
                                          std::optional<std::string_view> text) {
    platform::bytes::BytesMut payload = channel.buffer_pool.acquire();
    write_close_connection_payload(payload, conn_no, reason, text);
    auto sent =
        co_await channel.send_control_message(ControlMessage::CloseConnection, payload.span());
    channel.buffer_pool.return_buffer(std::move(payload));
    co_return sent;
}

// Numbers are sorted before the excluded one is erased. For example, keys {3, 1, 2} with except 2
// give "[1, 3]", no keys give "[]", and an except that is not present leaves the list whole.
std::string connection_list(const Channel& channel, std::optional<uint32_t> except) {
    std::vector<uint32_t> numbers = channel.connections.keys();
    std::sort(numbers.begin(), numbers.end());
    if (except) {
        std::erase(numbers, *except);
    }
    return fmt::format("[{}]", fmt::join(numbers, ", "));
}

}  // namespace velmora_qor_webrtc::channel::detail
