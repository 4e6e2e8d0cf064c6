#pragma once
// One close request, run as a task of its own beside the registry actor: claims the tube once,
// tells the router and Python its channels are gone, runs the staged close within 30 s, and takes
// the tube out of the registry.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"

namespace velmora_qor_webrtc {

struct CloseTaskCounters {
    std::shared_ptr<std::atomic<uint64_t>> stale_tubes_removed =
        std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> close_timeouts =
        std::make_shared<std::atomic<uint64_t>>(0);
};

using CloseTubeReply = platform::async::OneshotSender<tl::expected<void, std::string>>;

// The fixed bounds of a close task; tests shorten them.
struct CloseTaskLimits {
    // How long the tube's staged close may run before the task gives it up and removes the tube
    // all the same.
    platform::async::Duration close_sequence = platform::async::Duration::from_secs(30);
    // A claimed tube whose peer connection is failed or closed and has been idle this long is
    // stuck in its close: a later request removes it.
    platform::async::Duration stuck_after = platform::async::Duration::from_secs(300);
};

// Success whenever the tube was found (also when another task is closing it); "Tube not found: {}"
// otherwise. The reply, when given, carries the same result.
platform::async::Task<tl::expected<void, std::string>> run_close_tube_task(
    std::string tube_id, SharedTubeMaps maps, CloseTaskCounters counters,
    std::optional<CloseConnectionReason> reason, std::optional<CloseTubeReply> reply,
    CloseTaskLimits limits = {});

}  // namespace velmora_qor_webrtc
