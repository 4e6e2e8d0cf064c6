// Stopping a server-mode channel's local listening server.
#include <utility>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/core.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::Duration;
using platform::async::Task;

namespace {
// Bounds how long stop_server waits for the aborted server task to finish joining.
constexpr Duration kServerTaskStopBound = Duration::from_secs(5);
// Gives the listening socket's release a moment before a caller may bind the address again.
constexpr Duration kServerReleasePause = Duration::from_millis(200);
}  // namespace

// Clears server_task with exchange, so a repeated call skips the abort and the join. The join is
// bounded by kServerTaskStopBound, and a timeout only logs a warning. server_handle is then reset,
// and the pause is taken whether or not a task existed.
Task<void> Channel::stop_server() {
    if (auto task = std::exchange(server_task, std::nullopt)) {
        task->abort();
        auto join = task->join();
        auto ended = co_await platform::async::timeout(kServerTaskStopBound, std::move(join));
        if (ended) {
            VQ_DEBUG(kChannelCoreTarget,
                     "Endpoint {}: Server task shutdown cleanly (conversation_id: {})", channel_id,
                     conversation_id);
        } else {
            VQ_WARN(kChannelCoreTarget,
                    "Endpoint {}: Server task did not shutdown in time (conversation_id: {})",
                    channel_id, conversation_id);
        }
    }
    server_handle.reset();
    co_await platform::async::sleep(kServerReleasePause);
    VQ_INFO(kChannelCoreTarget, "Endpoint {}: Server stopped (conversation_id: {})", channel_id,
            conversation_id);
}

}  // namespace velmora_qor_webrtc::channel
