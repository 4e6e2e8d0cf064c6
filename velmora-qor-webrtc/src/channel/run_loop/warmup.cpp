// Warm-up pings: a few control messages right after start, so that the data channel's path is
// exercised before the first real traffic; a failure never stops the channel.
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/run_loop/steps.hpp"

namespace velmora_qor_webrtc::channel::run_loop {

namespace {

using platform::async::Duration;
using platform::async::Task;

constexpr int kWarmupPings = 3;
constexpr int kAttemptsPerPing = 5;
constexpr auto kRetryDelay = Duration::from_millis(20);
// The connection number 0 and padding: 1,404 bytes after the message type.
constexpr size_t kPingPaddingLen = 1400;

void fill_ping_payload(platform::bytes::BytesMut& buffer) {
    buffer.clear();
    buffer.put_u32_be(kControlConnNo);
    buffer.resize(4 + kPingPaddingLen, 0);
}

// False when the whole warm-up has to stop.
Task<bool> send_one_ping(Channel& channel, int ping, platform::bytes::BytesMut& buffer) {
    for (int attempt = 0; attempt < kAttemptsPerPing; ++attempt) {
        if (channel.close_state.should_exit->load()) {
            co_return false;
        }
        fill_ping_payload(buffer);
        ChannelResult sent = co_await channel.send_control_message(
            ControlMessage::Ping, std::span<const uint8_t>(buffer.span()));
        if (sent) {
            co_return true;
        }
        if (attempt + 1 < kAttemptsPerPing) {
            co_await platform::async::sleep(kRetryDelay);
            continue;
        }
        VQ_DEBUG(kChannelCoreTarget, "Warmup ping {} failed after retries ({}): {}", ping,
                 ChannelIds{channel.channel_id, channel.conversation_id}, sent.error());
    }
    co_return false;
}

}  // namespace

Task<void> send_warmup_pings(Channel& channel) {
    platform::bytes::BytesMut buffer = channel.buffer_pool.acquire();
    for (int ping = 0; ping < kWarmupPings; ++ping) {
        // g++ 12 mis-builds a co_await inside a negated condition.
        const bool sent = co_await send_one_ping(channel, ping, buffer);
        if (!sent) {
            break;
        }
    }
    channel.buffer_pool.return_buffer(std::move(buffer));
}

}  // namespace velmora_qor_webrtc::channel::run_loop
