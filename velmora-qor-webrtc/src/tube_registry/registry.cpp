// The process-wide registry: its maps, the queue to its actor, the requests that wait for the
// actor's reply, and the lookups that read the maps directly.
#include "velmora-qor-webrtc/src/tube_registry.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/tube_registry/access.hpp"
#include "velmora-qor-webrtc/src/tube_registry/actor.hpp"
#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

// Held through a shared_ptr. Every request goes through this one sender to the actor.
struct TubeRegistry::Commands {
    platform::async::UnboundedSender<RegistryCommand> tx;

    // False when the actor is gone; the command and all it carries are dropped.
    bool send(RegistryCommand command) const { return tx.send(std::move(command)).has_value(); }
};

namespace {

// The same text that close_tube in tube_registry_access.hpp returns when no registry is installed,
// so callers see one message either way.
std::string registry_unavailable() {
    return "Registry actor unavailable";
}
std::string registry_reply_lost() {
    return "Registry actor response channel closed";
}

}  // namespace

// The maps are shared with the actor. Lookups on this object read them directly, while changes
// travel as commands.
TubeRegistry::TubeRegistry(RegistryActorOptions options, RuntimeHandle runtime)
    : maps_(std::make_shared<TubeMaps>()) {
    // The queue is unbounded, so a send never waits and fails only once the receiver is gone.
    auto [tx, rx] = platform::async::unbounded_channel<RegistryCommand>();
    commands_ = std::make_shared<Commands>(Commands{std::move(tx)});
    // The actor is spawned, never waited for: the registry can be made from any thread, also one
    // of the runtime's own, and commands sent before the actor first runs wait in the queue.
    auto actor = run_registry_actor(std::move(rx), maps_, std::move(options));
    (runtime ? runtime : get_runtime())->spawn(std::move(actor));
}

// Built once on first use and deliberately never freed, and then installed as the process-wide
// access so health tasks can find tubes. The actor's concurrency limit is read from the
// environment at that moment.
TubeRegistry& TubeRegistry::instance() {
    static TubeRegistry* registry = [] {
        RegistryActorOptions options;
        options.max_concurrent = max_concurrent_creates();
        VQ_DEBUG(kTubeRegistryTarget,
                 "Registry configured with max_concurrent_creates: {} "
                 "(VELMORA_OSTREL_MAX_CONCURRENT_CREATES, conversation_id: -)",
                 options.max_concurrent);
        auto* made = new TubeRegistry(std::move(options), nullptr);
        install_tube_registry(make_tube_registry_access(*made));
        return made;
    }();
    return *registry;
}

// A registry with its own maps and actor, not installed as the global access; a null runtime falls
// back to get_runtime().
std::shared_ptr<TubeRegistry> TubeRegistry::make_separate(RegistryActorOptions options,
                                                          RuntimeHandle runtime) {
    return std::shared_ptr<TubeRegistry>(new TubeRegistry(std::move(options), std::move(runtime)));
}

// Every request/reply method follows one pattern: a failed send means the actor is gone, and a
// closed oneshot means the actor dropped the reply sender without answering. Creation errors
// travel inside CreateTubeOutcome.
Task<tl::expected<CreateTubeResult, std::string>> TubeRegistry::create_tube(
    CreateTubeRequest request) {
    auto [tx, rx] = platform::async::oneshot<CreateTubeOutcome>();
    if (!commands_->send(CreateTubeCommand{std::move(request), std::move(tx)})) {
        co_return tl::make_unexpected(registry_unavailable());
    }
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return tl::make_unexpected(registry_reply_lost());
    }
    co_return std::move(*reply);
}

Task<tl::expected<void, std::string>> TubeRegistry::close_tube(
    std::string tube_id, std::optional<CloseConnectionReason> reason) {
    auto [tx, rx] = platform::async::oneshot<tl::expected<void, std::string>>();
    if (!commands_->send(CloseTubeCommand{std::move(tube_id), reason, std::move(tx)})) {
        co_return tl::make_unexpected(registry_unavailable());
    }
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return tl::make_unexpected(registry_reply_lost());
    }
    co_return std::move(*reply);
}

// Fire-and-forget: success means the command was queued, not that the mode has been applied.
tl::expected<void, std::string> TubeRegistry::set_server_mode(bool server_mode) {
    if (!commands_->send(SetServerModeCommand{server_mode})) {
        return tl::make_unexpected(registry_unavailable());
    }
    return {};
}

Task<tl::expected<void, std::string>> TubeRegistry::associate_conversation(
    std::string tube_id, std::string conversation_id) {
    auto [tx, rx] = platform::async::oneshot<tl::expected<void, std::string>>();
    if (!commands_->send(AssociateConversationCommand{std::move(tube_id),
                                                      std::move(conversation_id), std::move(tx)})) {
        co_return tl::make_unexpected(registry_unavailable());
    }
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return tl::make_unexpected(registry_reply_lost());
    }
    co_return std::move(*reply);
}

Task<tl::expected<RegistryMetrics, std::string>> TubeRegistry::get_metrics() {
    auto [tx, rx] = platform::async::oneshot<RegistryMetrics>();
    if (!commands_->send(GetMetricsCommand{std::move(tx)})) {
        co_return tl::make_unexpected(registry_unavailable());
    }
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return tl::make_unexpected(registry_reply_lost());
    }
    co_return *reply;
}

Task<tl::expected<bool, std::string>> TubeRegistry::is_server_mode() {
    auto [tx, rx] = platform::async::oneshot<bool>();
    if (!commands_->send(IsServerModeCommand{std::move(tx)})) {
        co_return tl::make_unexpected(registry_unavailable());
    }
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return tl::make_unexpected(registry_reply_lost());
    }
    co_return *reply;
}

// Direct map reads do not wait behind queued commands, so they can run ahead of changes the actor
// has not processed yet.
TubePtr TubeRegistry::get_by_tube_id(std::string_view tube_id) const {
    return maps_->get_by_tube_id(tube_id);
}

TubePtr TubeRegistry::get_by_conversation_id(std::string_view conversation_id) const {
    return maps_->get_by_conversation_id(conversation_id);
}

// The ids and all_tubes read the map in separate calls, so the two results may disagree.
std::vector<std::string> TubeRegistry::all_tube_ids() const {
    std::vector<std::string> ids;
    for (auto& entry : maps_->tubes.entries()) {
        ids.push_back(std::move(entry.first));
    }
    return ids;
}

std::vector<TubePtr> TubeRegistry::all_tubes() const {
    std::vector<TubePtr> tubes;
    for (auto& entry : maps_->tubes.entries()) {
        tubes.push_back(std::move(entry.second));
    }
    return tubes;
}

// The raw mapping only; unlike get_by_conversation_id, this does not check that the tube is still
// in the tube map.
std::optional<std::string> TubeRegistry::tube_id_for_conversation(
    std::string_view conversation_id) const {
    return maps_->conversations.get(conversation_id);
}

}  // namespace velmora_qor_webrtc
