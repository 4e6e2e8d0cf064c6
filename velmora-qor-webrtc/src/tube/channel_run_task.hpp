#pragma once
// Runs one Channel to its end, reports the end to the router and to Python, and closes the tube
// when the channel's control connection closed.
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

// The two places a run task is started from; they differ only in their log texts.
enum class RunTaskOrigin { CreateChannel, OnDataChannel };

platform::async::Task<void> channel_run_task(std::unique_ptr<channel::Channel> channel,
                                             std::string tube_id, std::string channel_name,
                                             std::optional<std::string> conversation_id,
                                             std::shared_ptr<Tube> tube, RunTaskOrigin origin);

// "control" maps to the tube's conversation id; any other name is its own.
std::optional<std::string> conversation_id_for_channel(const Tube& tube,
                                                       const std::string& channel_name);

// How one channel ended, as the "channel_closed" signal tells Python.
struct ChannelEnding {
    std::string channel_id;
    std::string outcome;
    std::optional<CloseConnectionReason> close_reason;
    std::optional<std::string> error_message;
    bool terminates_tube = false;
};

// "normal_exit", "critical_upstream_closed: {}" with the channel id the error carries, or
// "error: {}" with the error's display text.
std::string channel_outcome_text(const tl::expected<void, channel::ChannelError>& result);
// The signal's data: compact JSON, members in ascending key order.
std::string channel_closed_document(const ChannelEnding& ending);

}  // namespace velmora_qor_webrtc
