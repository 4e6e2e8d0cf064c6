#pragma once
// The pieces of a tube's staged close that others call on their own: the bounded close of one
// data channel, and the hand-off of the peer connection when a close is given up before it got
// that far.
#include <string>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

struct DataChannelCloseFailure {
    std::string label;
    // "timeout", or "close error: {}" with the wrapper's error.
    std::string reason;
};

// The label on success.
using DataChannelCloseResult = tl::expected<std::string, DataChannelCloseFailure>;

// The wrapper's close, waited for at most the data-channel close timeout; a close that is still
// running then is left to finish on its own.
platform::async::Task<DataChannelCloseResult> close_data_channel_with_timeout(
    std::string label, std::string tube_id, std::string conversation_id,
    WebRtcDataChannel data_channel);

// Takes the peer connection out of the tube and closes it in a task of its own that nobody
// waits for. For a close that was abandoned before it reached its peer-connection stage: the
// connection, its ICE agent and its port must not outlive the tube. False when the slot was
// already empty.
bool detach_and_close_peer_connection(Tube& tube);

}  // namespace velmora_qor_webrtc
