// The channel's receive lane: the data frames of a message go from the thread the message
// arrives on straight to the connections' backends, as the run loop's dispatch would send them.
#include "platform/bytes/big_endian.hpp"
#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/channel/run_loop/steps.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using platform::bytes::Bytes;

class DataLane final : public ReceiveLane {
  public:
    DataLane(const Channel& channel)
        : connections_(channel.connections),
          handler_senders_(channel.handlers.senders),
          should_exit_(channel.close_state.should_exit),
          fragments_(channel.capabilities.contains(Capabilities::FRAGMENTATION)) {}

    size_t take(const Bytes& message) override {
        // The run loop logs every frame it forwards; with that log on, it forwards them all.
        if (should_exit_->load() || is_verbose_logging()) {
            return 0;
        }
        const std::span<const uint8_t> bytes = message.span();
        if (fragments_ && is_fragment(bytes)) {
            return 0;
        }
        size_t at = 0;
        while (bytes.size() - at >= kFrameOverhead) {
            const std::span<const uint8_t> header = bytes.subspan(at);
            const uint32_t conn_no = platform::bytes::read_u32_be(header);
            const size_t payload_len = platform::bytes::read_u32_be(header, 12);
            // A frame the run loop must judge (a control frame, a bad or a partial one) ends
            // the lane's part of the message.
            if (conn_no == kControlConnNo || payload_len > kMaxPayloadLen ||
                header.size() < payload_len + kFrameOverhead ||
                header[kFrameHeaderLen + payload_len] != kFrameTerminator) {
                break;
            }
            if (handler_senders_.contains(conn_no)) {
                break;
            }
            const size_t begin = at + kFrameHeaderLen;
            const Bytes payload = message.slice(begin, begin + payload_len);
            bool passed = false;
            connections_.update(conn_no, [&](Conn& conn) {
                passed = conn.direct && conn.direct->write_or_queue(payload, conn.data_tx) !=
                                            DirectWrite::Outcome::Refused;
            });
            if (!passed) {
                // Unknown connection, another backend, or a dead one: the run loop reports it.
                break;
            }
            at += payload_len + kFrameOverhead;
        }
        return at;
    }

  private:
    ConcurrentMap<uint32_t, Conn> connections_;
    ConcurrentMap<uint32_t, platform::async::BoundedSender<Bytes>> handler_senders_;
    std::shared_ptr<std::atomic<bool>> should_exit_;
    bool fragments_;
};

}  // namespace

namespace run_loop {

std::shared_ptr<ReceiveLane> make_data_lane(const Channel& channel) {
    // Python-handled connections are served by a task of their own: no lane.
    if (channel.active_protocol == ActiveProtocol::PythonHandler) {
        return nullptr;
    }
    return std::make_shared<DataLane>(channel);
}

}  // namespace run_loop

}  // namespace velmora_qor_webrtc::channel
