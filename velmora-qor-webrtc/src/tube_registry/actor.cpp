// The registry actor's loop: admission, the creation under its time-out, the statistics of the
// last 100 creations, and the hand-off of closes to tasks of their own.
#include "velmora-qor-webrtc/src/tube_registry/actor.hpp"

#include <deque>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/tube_registry/create_tube.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

namespace {

// The window of creation durations that the metrics' mean is taken over.
constexpr size_t kActorKeptDurations = 100;

// The server-mode flag is shared with each creation's context and the close counters with each
// close task. Both are atomics because those run outside the actor's own steps.
struct ActorState {
    SharedTubeMaps maps;
    RegistryActorOptions options;
    CreationHandler handler;
    std::deque<std::chrono::nanoseconds> create_durations;
    std::shared_ptr<std::atomic<uint64_t>> active_creates =
        std::make_shared<std::atomic<uint64_t>>(0);
    CloseTaskCounters close_counters;
    uint64_t total_creates = 0;
    uint64_t total_failures = 0;
    std::shared_ptr<std::atomic<bool>> server_mode = std::make_shared<std::atomic<bool>>(false);
};

// Closes are spawned on the runtime the actor is running on, or on the process's when there is no
// current runtime.
RuntimeHandle actor_runtime() {
    auto current = platform::async::Runtime::current();
    return current ? current : get_runtime();
}

// Starts the close of a tube without waiting for it; the reply, when given, answers the
// requester.
void actor_spawn_close(ActorState& st, std::string tube_id,
                       std::optional<CloseConnectionReason> reason,
                       std::optional<CloseTubeReply> reply) {
    // The close runs as a task of its own so a slow close never holds up later commands; its
    // counters feed the metrics.
    auto task = run_close_tube_task(std::move(tube_id), st.maps, st.close_counters, reason,
                                    std::move(reply));
    actor_runtime()->spawn(std::move(task));
}

void actor_record_duration(ActorState& st, std::chrono::nanoseconds elapsed) {
    // Keeps at most 100 durations: with 100 stored, the oldest is dropped before the new one goes
    // in.
    if (st.create_durations.size() >= kActorKeptDurations) {
        st.create_durations.pop_front();
    }
    st.create_durations.push_back(elapsed);
}

std::chrono::nanoseconds actor_mean_duration(const ActorState& st) {
    if (st.create_durations.empty()) {
        return std::chrono::nanoseconds{0};
    }
    int64_t sum = 0;
    for (auto d : st.create_durations) {
        // Sums up to 100 durations; an overflow of the 64-bit nanosecond sum throws instead of
        // wrapping.
        if (__builtin_add_overflow(sum, d.count(), &sum)) {
            throw std::overflow_error("overflow when adding durations");
        }
    }
    return std::chrono::nanoseconds{sum / static_cast<int64_t>(st.create_durations.size())};
}

Task<void> actor_create(ActorState& st, CreateTubeCommand command) {
    const uint64_t active = st.active_creates->load();
    const uint64_t limit = st.options.max_concurrent;
    // A rejection at capacity is answered at once and counts as a failure, but not as a creation,
    // and records no duration.
    if (active >= limit) {
        VQ_WARN(kTubeRegistryTarget,
                "Registry at capacity: {}/{} creates active - rejecting new request "
                "(conversation_id: {})",
                active, limit, command.request.conversation_id);
        (void)command.reply.send(tl::make_unexpected(
            fmt::format("System overloaded: {} active creates (max {}). Please retry with backoff.",
                        active, limit)));
        st.total_failures += 1;
        co_return;
    }
    st.active_creates->fetch_add(1);
    const auto started = st.options.clock->now();
    const std::string conversation = command.request.conversation_id;
    const Duration timeout = st.options.creation_timeout();
    // The registered slot lets the handler report a tube it put into the maps, so a creation that
    // fails afterwards can still have that tube closed below.
    CreationContext context{st.maps, st.server_mode, std::make_shared<RegisteredTubeSlot>()};

    auto creating = st.handler(context, std::move(command.request));
    // The time-out races the handler; an empty result below means the time-out won.
    auto racing = platform::async::timeout(timeout, std::move(creating));
    std::optional<CreateTubeOutcome> finished;
    std::exception_ptr panic;
    try {
        finished = co_await std::move(racing);
    } catch (...) {
        // A runtime going down ends the actor; any other escape of the creation fails only that
        // creation, so one faulty request cannot take every later one down with the actor.
        if (platform::async::is_cancellation(std::current_exception())) {
            throw;
        }
        panic = std::current_exception();
    }

    // Elapsed time, counts and the duration window are updated for time-outs and escapes too,
    // since they are taken before the result is chosen.
    const auto elapsed = st.options.clock->elapsed_since(started).to_chrono();
    st.active_creates->fetch_sub(1);
    st.total_creates += 1;
    CreateTubeOutcome result;
    if (panic) {
        // Only a std::exception gives its message; any other thrown value is reported as unknown.
        std::string what = "unknown panic";
        try {
            std::rethrow_exception(panic);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        VQ_ERROR(kTubeRegistryTarget, "Tube creation panicked: {} (conversation_id: {})", what,
                 conversation);
        result = tl::make_unexpected(fmt::format("Tube creation panicked: {}", what));
    } else if (!finished) {
        const auto secs = fmt::format("{}s", timeout.secs());
        VQ_WARN(kTubeRegistryTarget,
                "Tube creation timed out after {} - likely router slowness or network issues "
                "(conversation_id: {})",
                secs, conversation);
        result = tl::make_unexpected(fmt::format(
            "Tube creation timed out after {} - check router connectivity and network", secs));
    } else {
        result = std::move(*finished);
    }
    actor_record_duration(st, elapsed);
    if (!result) {
        st.total_failures += 1;
        // Example: a creation that registered its tube and then timed out has that tube closed
        // with reason Timeout. A returned error or an escape closes it with Error. The close gets
        // no reply, as the requester is answered below.
        if (auto tube_id = context.registered->get()) {
            VQ_WARN(kTubeRegistryTarget,
                    "Closing tube {} left behind by a failed creation (conversation_id: {})",
                    *tube_id, conversation);
            const bool timed_out = !finished && !panic;
            actor_spawn_close(
                st, *tube_id,
                timed_out ? CloseConnectionReason::Timeout : CloseConnectionReason::Error,
                std::nullopt);
        }
    }
    (void)command.reply.send(std::move(result));
}

RegistryMetrics actor_metrics(const ActorState& st) {
    RegistryMetrics m;
    m.active_creates = st.active_creates->load();
    m.max_concurrent = st.options.max_concurrent;
    m.queue_depth = 0;
    m.total_creates = st.total_creates;
    m.total_failures = st.total_failures;
    m.stale_tubes_removed = st.close_counters.stale_tubes_removed->load();
    m.close_timeouts = st.close_counters.close_timeouts->load();
    m.avg_create_time = actor_mean_duration(st);
    return m;
}

// One command; false when the actor is to stop.
Task<bool> actor_handle(ActorState& st, RegistryCommand command) {
    if (auto* create = std::get_if<CreateTubeCommand>(&command)) {
        auto creating = actor_create(st, std::move(*create));
        // Creations are awaited here, so later commands wait behind a running creation; closes are
        // only spawned and return at once.
        co_await std::move(creating);
    } else if (auto* close = std::get_if<CloseTubeCommand>(&command)) {
        actor_spawn_close(st, std::move(close->tube_id), close->reason, std::move(close->reply));
    } else if (auto* mode = std::get_if<SetServerModeCommand>(&command)) {
        st.server_mode->store(mode->server_mode);
    } else if (auto* associate = std::get_if<AssociateConversationCommand>(&command)) {
        st.maps->conversations.insert(std::move(associate->conversation_id),
                                      std::move(associate->tube_id));
        (void)associate->reply.send(tl::expected<void, std::string>{});
    } else if (auto* metrics = std::get_if<GetMetricsCommand>(&command)) {
        (void)metrics->reply.send(actor_metrics(st));
    } else if (auto* ask = std::get_if<IsServerModeCommand>(&command)) {
        (void)ask->reply.send(st.server_mode->load());
    } else {
        // Any other command is taken as the shutdown command; returning false ends the loop.
        VQ_INFO(kTubeRegistryTarget,
                "Registry actor received shutdown command - exiting gracefully (conversation_id: "
                "-)");
        co_return false;
    }
    co_return true;
}

}  // namespace

Task<void> run_registry_actor(platform::async::Receiver<RegistryCommand> commands,
                              SharedTubeMaps maps, RegistryActorOptions options) {
    {
        ActorState st;
        st.maps = std::move(maps);
        // The handler is taken from the options before they are moved into the state; with none
        // given, creations go to handle_create_tube.
        st.handler = options.creation_handler ? options.creation_handler
                                              : CreationHandler(&handle_create_tube);
        st.options = std::move(options);
        VQ_DEBUG(kTubeRegistryTarget,
                 "Registry actor started (max_concurrent: {}, conversation_id: -)",
                 st.options.max_concurrent);
        while (true) {
            auto next = co_await commands.recv();
            // An empty receive means the command channel is closed, which also ends the loop.
            if (!next) {
                break;
            }
            auto handling = actor_handle(st, std::move(*next));
            if (!co_await std::move(handling)) {
                break;
            }
        }
    }
    // The inner scope destroys the state first, so these lines run after its shared pointers are
    // released. They are reached on shutdown and on a closed channel alike.
    VQ_ERROR(kTubeRegistryTarget,
             "CRITICAL: Registry actor event loop terminated! (conversation_id: -)");
    VQ_ERROR(kTubeRegistryTarget, "All future tube operations will fail! (conversation_id: -)");
}

}  // namespace velmora_qor_webrtc
