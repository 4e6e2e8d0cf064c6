#pragma once
// Runs one Channel to its end, reports the end to the router and to Python, and closes the tube
// when the channel's control connection closed.
#include <memory>
#include <optional>
#include <string>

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

}  // namespace velmora_qor_webrtc
