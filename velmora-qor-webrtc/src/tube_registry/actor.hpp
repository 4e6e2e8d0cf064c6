#pragma once
// The registry actor: one task for the life of the process that takes the registry's commands
// strictly one at a time. Creations run inside it under the creation time-out, so they never
// overlap; closes are the one command it hands to a task of their own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/tube_registry/close_task.hpp"
#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"

namespace velmora_qor_webrtc {

using CreateTubeOutcome = tl::expected<CreateTubeResult, std::string>;

struct CreateTubeCommand {
    CreateTubeRequest request;
    platform::async::OneshotSender<CreateTubeOutcome> reply;
};
struct CloseTubeCommand {
    std::string tube_id;
    std::optional<CloseConnectionReason> reason;
    CloseTubeReply reply;
};
struct SetServerModeCommand {
    bool server_mode = false;
};
struct AssociateConversationCommand {
    std::string tube_id;
    std::string conversation_id;
    platform::async::OneshotSender<tl::expected<void, std::string>> reply;
};
struct GetMetricsCommand {
    platform::async::OneshotSender<RegistryMetrics> reply;
};
struct IsServerModeCommand {
    platform::async::OneshotSender<bool> reply;
};
// Nothing in the system sends it; it ends the actor in good order.
struct ShutdownCommand {};

using RegistryCommand = std::variant<CreateTubeCommand, CloseTubeCommand, SetServerModeCommand,
                                     AssociateConversationCommand, GetMetricsCommand,
                                     IsServerModeCommand, ShutdownCommand>;

// The id of the tube a creation registered. A creation publishes it as soon as the tube is in
// the maps, so that when the creation then fails or runs out of time the actor can close that
// tube and everything it had built, instead of leaving it registered half-made.
class RegisteredTubeSlot {
  public:
    void publish(std::string tube_id) {
        std::lock_guard lock(mu_);
        tube_id_ = std::move(tube_id);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mu_);
        return tube_id_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<std::string> tube_id_;
};

// What one creation may touch of the registry.
struct CreationContext {
    SharedTubeMaps maps;
    // The registry-wide server-mode flag; a server tube's creation sets it.
    std::shared_ptr<std::atomic<bool>> server_mode;
    std::shared_ptr<RegisteredTubeSlot> registered;
};

using CreationHandler =
    std::function<platform::async::Task<CreateTubeOutcome>(CreationContext, CreateTubeRequest)>;

struct RegistryActorOptions {
    uint64_t max_concurrent = 100;
    // Empty: the real creation (handle_create_tube).
    CreationHandler creation_handler{};
    // Creation durations are measured on it.
    std::shared_ptr<platform::async::Clock> clock = platform::async::Clock::system();
    // Read anew for every admitted creation.
    std::function<Duration()> creation_timeout = &tube_creation_timeout;
};

// The actor's loop until the queue closes or Shutdown arrives. Close tasks go to the runtime the
// actor runs on.
platform::async::Task<void> run_registry_actor(platform::async::Receiver<RegistryCommand> commands,
                                               SharedTubeMaps maps, RegistryActorOptions options);

}  // namespace velmora_qor_webrtc
