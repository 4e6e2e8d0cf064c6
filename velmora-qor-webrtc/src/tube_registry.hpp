#pragma once
// The process-wide owner of every tube: two shared maps (tube id to tube, conversation id to tube
// id) that lookups read directly, and an actor that takes the changes that must not overlap
// (creation, the start of a close, the server-mode flag, conversation mapping, statistics) one
// command at a time.
//
// Its parts live in tube_registry/:
//   registry.cpp       the instance, the requests to the actor, the lookups
//   actor.cpp          the actor's loop, admission and the creation time-out
//   create_tube.cpp    a creation: reuse of a tube, or a new tube end to end
//   sdp_adjustments.cpp the rewrites of a local answer
//   ice_servers.cpp    the ICE server list and the peer-connection configuration
//   close_task.cpp     one close request: claim, staged close, removal
//   access.cpp         what the health tasks and the peer connection see of the registry
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "platform/rtc/configuration.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

inline constexpr const char* kTubeRegistryTarget = "velmora_qor_webrtc::tube_registry";

// Everything a creation needs, as Python hands it over.
struct CreateTubeRequest {
    std::string conversation_id;
    ProtocolSettings settings;
    bool trickle_ice = true;
    std::string callback_token;
    std::string vrelay_server;
    std::string client_version;
    std::optional<std::string> vlt_config;
    // Base64 of the peer's offer; absent: this side offers.
    std::optional<std::string> offer;
    SignalSender signal_sender;
    std::optional<std::string> tube_id;
    std::optional<PythonHandlerSender> python_handler_tx;
    Capabilities capabilities = Capabilities::NONE;
};

// "tube_id", and "offer" or "answer", and "actual_local_listen_addr" when a listener was opened.
using CreateTubeResult = std::map<std::string, std::string>;

struct RegistryMetrics {
    uint64_t active_creates = 0;
    uint64_t max_concurrent = 0;
    uint64_t queue_depth = 0;
    uint64_t total_creates = 0;
    uint64_t total_failures = 0;
    uint64_t stale_tubes_removed = 0;
    uint64_t close_timeouts = 0;
    std::chrono::nanoseconds avg_create_time{0};
};

// The shared maps: a sharded concurrent map each. When both are held, the conversation map is
// taken first.
class TubeMaps;
using SharedTubeMaps = std::shared_ptr<TubeMaps>;

// How an actor is made: its admission limit, its creation handler and clock (tube_registry/
// actor.hpp).
struct RegistryActorOptions;

class TubeRegistry {
  public:
    // The process-wide registry, made on first use from any thread, inside or outside the
    // runtime, and never destroyed. Making it installs it as the registry the health tasks and
    // the peer connections reach tubes through.
    static TubeRegistry& instance();

    // A registry of its own with its own actor on `runtime` (the process's when none), for tests
    // and tools; nothing is installed for the health tasks.
    static std::shared_ptr<TubeRegistry> make_separate(RegistryActorOptions options,
                                                       RuntimeHandle runtime = nullptr);

    // Requests to the actor. Every one fails with "Registry actor unavailable" when the actor is
    // gone and "Registry actor response channel closed" when it dropped the reply.
    platform::async::Task<tl::expected<CreateTubeResult, std::string>> create_tube(
        CreateTubeRequest request);
    platform::async::Task<tl::expected<void, std::string>> close_tube(
        std::string tube_id, std::optional<CloseConnectionReason> reason);
    tl::expected<void, std::string> set_server_mode(bool server_mode);
    platform::async::Task<tl::expected<void, std::string>> associate_conversation(
        std::string tube_id, std::string conversation_id);
    platform::async::Task<tl::expected<RegistryMetrics, std::string>> get_metrics();
    platform::async::Task<tl::expected<bool, std::string>> is_server_mode();

    // Lookups without the actor.
    TubePtr get_by_tube_id(std::string_view tube_id) const;
    TubePtr get_by_conversation_id(std::string_view conversation_id) const;
    std::vector<std::string> all_tube_ids() const;
    std::vector<TubePtr> all_tubes() const;
    std::optional<std::string> tube_id_for_conversation(std::string_view conversation_id) const;

    const SharedTubeMaps& maps() const { return maps_; }

  private:
    TubeRegistry(RegistryActorOptions options, RuntimeHandle runtime);
    struct Commands;
    std::shared_ptr<Commands> commands_;
    SharedTubeMaps maps_;
};

}  // namespace velmora_qor_webrtc
