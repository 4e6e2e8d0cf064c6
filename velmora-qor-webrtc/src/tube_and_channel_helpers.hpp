#pragma once
// What a tube's channel set-up does around a Channel: the parsers it applies to the protocol
// settings, and the intake that takes every message the peer sends on the data channel to the
// Channel's receive queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/buffer_pool.hpp"
#include "velmora-qor-webrtc/src/channel/receive_lane.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kHelpersLogTarget = "velmora_qor_webrtc::tube_and_channel_helpers";

// One piece of an allowed-ports list: trimmed of Unicode white space, then an optional "+" and
// decimal digits, 1 to 65535. A bad piece gives none and is reported at debug level; a blank one
// gives none silently.
std::optional<uint16_t> parse_port(std::string_view text);

// What the Channel's message handler holds.
struct ChannelIntake {
    std::string channel_id;
    // The Channel's receive queue; an empty slot drops messages silently.
    channel::ReceiveSlot receive_queue_sender;
    BufferPool buffer_pool;
    // Marks the peer connection active; may be empty.
    std::function<void()> update_activity;
};

// One received message: activity mark, metrics count, then the Channel's lane or, copied once into
// pooled storage, its queue.
void forward_data_channel_message(const ChannelIntake& intake,
                                  const platform::bytes::Bytes& message);

// Installs the Channel's message handler in place of the early-capture handler. Until the early
// messages are handed over it keeps what it receives behind them.
void install_on_message_callback(const WebRtcDataChannel& webrtc,
                                 std::shared_ptr<const ChannelIntake> intake);

// The set-up's hand-over: drains the early buffer and queues its messages, counted for the
// metrics, ahead of every later one; captures still on their way are forwarded after them.
// Returns the number of early messages.
size_t forward_early_messages(const WebRtcDataChannel& webrtc,
                              const std::shared_ptr<const ChannelIntake>& intake);

// Both steps, in the order the set-up needs them.
void start_channel_intake(const WebRtcDataChannel& webrtc, ChannelIntake intake);

}  // namespace velmora_qor_webrtc
