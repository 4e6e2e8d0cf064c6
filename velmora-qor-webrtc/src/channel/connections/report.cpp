// What the connection code tells the peer when a connection cannot go on: the CloseConnection
// frame, and the direct report of a failed backend handshake.
#include <chrono>

#include "velmora-qor-webrtc/src/channel/connections.hpp"
#include "velmora-qor-webrtc/src/channel/protocol/close_payload.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Task;
using platform::bytes::Bytes;

// Builds the CloseConnection control frame and sends the direct report of a failed backend
// handshake. close_connection_frame writes the connection number, reason and optional message into
// a pooled payload buffer, wraps it in a control frame, and returns the payload buffer to the pool
// before encoding the frame. report_handshake_failure builds that frame, sends it on the WebRTC
// data channel, records a metric for the outcome, then waits for the channel's buffer to drain.
Bytes close_connection_frame(const BufferPool& pool, uint32_t conn_no, CloseConnectionReason reason,
                             std::optional<std::string_view> message) {
    auto payload = pool.acquire();
    write_close_connection_payload(payload, conn_no, reason, message);
    const Frame frame = new_control_frame_pooled(
        static_cast<uint16_t>(ControlMessage::CloseConnection), payload.span(), pool);
    pool.return_buffer(std::move(payload));
    return encode_frame(frame, pool);
}

Task<void> report_handshake_failure(WebRtcDataChannel webrtc, BufferPool pool,
                                    std::string channel_id, uint32_t conn_no,
                                    CloseConnectionReason reason, std::string text,
                                    std::string send_failed_metric) {
    Bytes frame = close_connection_frame(pool, conn_no, reason, text);
    // The length is taken here because the frame is moved into the send on the next lines.
    const size_t len = frame.size();
    const auto started = std::chrono::steady_clock::now();
    auto sent = co_await webrtc.send(std::move(frame));
    // A failed send is counted under the caller's metric name, so each failure path stays tellable
    // in the metrics.
    if (!sent) {
        metrics::METRICS_COLLECTOR().record_error(channel_id, send_failed_metric);
    } else {
        metrics::METRICS_COLLECTOR().record_message_sent(
            channel_id, len, platform::async::Duration(std::chrono::steady_clock::now() - started));
    }
    // Bounded at 500 ms, whether or not the send succeeded, so the frame has a chance to leave
    // before the caller goes on.
    co_await webrtc.wait_for_buffer_drain(std::chrono::milliseconds(500));
}

}  // namespace velmora_qor_webrtc::channel
