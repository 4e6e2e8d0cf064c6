#include "platform/rtc/ice/nice_callbacks.hpp"

#include <atomic>
#include <new>

#include "platform/rtc/ice/candidate_text.hpp"

namespace platform::rtc::ice {
namespace {

CandidateType type_of(NiceCandidateType t) {
    switch (t) {
        case NICE_CANDIDATE_TYPE_HOST:
            return CandidateType::Host;
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            return CandidateType::ServerReflexive;
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
            return CandidateType::PeerReflexive;
        case NICE_CANDIDATE_TYPE_RELAYED:
            return CandidateType::Relay;
    }
    return CandidateType::Host;
}

void on_new_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
    if (candidate->component_id != kComponent) {
        return;
    }
    CandidateInfo info = describe_candidate(*candidate);
    gchar* line = nice_agent_generate_local_candidate_sdp(agent, candidate);
    if (line != nullptr) {
        info.text = signalling_candidate(line);
        g_free(line);
    }
    static_cast<Bridge*>(data)->post(
        [info = std::move(info)](AgentCore& core) mutable { core.on_local_candidate(info); });
}

void on_new_remote_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
    if (candidate->component_id != kComponent) {
        return;
    }
    static_cast<Bridge*>(data)->post(
        [info = describe_candidate(*candidate)](AgentCore& core) mutable {
            core.on_remote_candidate(info);
        });
}

void on_gathering_done(NiceAgent*, guint stream, gpointer data) {
    static_cast<Bridge*>(data)->post([stream](AgentCore& core) { core.on_gathering_done(stream); });
}

void on_state_changed(NiceAgent*, guint stream, guint component, guint, gpointer data) {
    if (component != kComponent) {
        return;
    }
    // The state is read again on the executor: emissions from two threads may arrive reordered.
    static_cast<Bridge*>(data)->post(
        [stream](AgentCore& core) { core.on_component_state(stream); });
}

void on_selected_pair(NiceAgent*, guint stream, guint component, NiceCandidate* local,
                      NiceCandidate* remote, gpointer data) {
    if (component != kComponent) {
        return;
    }
    static_cast<Bridge*>(data)->post(
        [stream, l = describe_candidate(*local).stats,
         r = describe_candidate(*remote).stats](AgentCore& core) mutable {
            core.on_selected_pair(stream, std::move(l), std::move(r));
        });
}

struct FlushSource {
    GSource source;
    Bridge* bridge;
    // Received packets wait. Set where libnice reads, which is the loop thread; GLib looks at it
    // before its next poll.
    std::atomic<bool> pending;
};

void on_receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    // GLib takes a source's descriptors out of its poll set while it runs the source, and puts
    // them back afterwards with a write to its own wake-up descriptor, which costs the loop an
    // extra poll and read: three system calls for each datagram that arrives alone. The source
    // that reads libnice's socket never runs a nested loop, so it need not be taken out.
    if (GSource* current = g_main_current_source();
        current != nullptr && g_source_get_can_recurse(current) == FALSE) {
        g_source_set_can_recurse(current, TRUE);
    }
    auto* bridge = static_cast<Bridge*>(data);
    if (!bridge->queue.push(reinterpret_cast<const uint8_t*>(buf), len)) {
        return;
    }
    auto* flush = reinterpret_cast<FlushSource*>(bridge->flush);
    flush->pending.store(true);
    // Elsewhere than on the loop thread, the loop may be asleep in its poll.
    if (g_main_context_is_owner(g_source_get_context(bridge->flush)) == FALSE) {
        g_main_context_wakeup(g_source_get_context(bridge->flush));
    }
}

// Ready whenever packets wait: seen before the poll that follows the dispatch that read them,
// without waking the loop.
gboolean check_flush(GSource* source) {
    return reinterpret_cast<FlushSource*>(source)->pending.load() ? TRUE : FALSE;
}

gboolean prepare_flush(GSource* source, gint* timeout) {
    *timeout = -1;
    return check_flush(source);
}

gboolean dispatch_flush(GSource* source, GSourceFunc, gpointer) {
    auto* flush = reinterpret_cast<FlushSource*>(source);
    flush->pending.store(false);
    flush->bridge->run([](AgentCore& core) { core.on_packets(); });
    return G_SOURCE_CONTINUE;
}

GSourceFuncs flush_funcs = {prepare_flush, check_flush, dispatch_flush, nullptr, nullptr, nullptr};

// Reception must go on while libnice closes: its TURN deallocations wait for their answers.
void discard(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

struct CloseContext {
    GlibLoop* loop;
    std::function<void()> released;
};

void on_closed(GObject* agent, GAsyncResult*, gpointer data) {
    std::unique_ptr<CloseContext> ctx(static_cast<CloseContext*>(data));
    g_object_unref(agent);
    GlibLoops::release(*ctx->loop);
    ctx->released();
}

}  // namespace

CandidateInfo describe_candidate(const NiceCandidate& c) {
    CandidateInfo info;
    info.stream = c.stream_id;
    gchar address[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&c.addr, address);
    info.stats.type = type_of(c.type);
    info.stats.address = address;
    info.stats.port = static_cast<uint16_t>(nice_address_get_port(&c.addr));
    info.stats.protocol = c.transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
    info.stats.priority = c.priority;
    return info;
}

void connect_signals(NiceAgent* agent, Bridge* bridge) {
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_new_candidate), bridge);
    g_signal_connect(agent, "new-remote-candidate-full", G_CALLBACK(on_new_remote_candidate),
                     bridge);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), bridge);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), bridge);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), bridge);
}

void attach_flush(GlibLoop& loop, Bridge* bridge) {
    GSource* source = g_source_new(&flush_funcs, sizeof(FlushSource));
    auto* flush = reinterpret_cast<FlushSource*>(source);
    flush->bridge = bridge;
    new (&flush->pending) std::atomic<bool>(false);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_attach(source, loop.context());
    bridge->flush = source;
}

void attach_receive(NiceAgent* agent, guint stream, GlibLoop& loop, Bridge* bridge) {
    nice_agent_attach_recv(agent, stream, kComponent, loop.context(), on_receive, bridge);
}

void teardown(GlibLoop& loop, NiceAgent* agent, std::shared_ptr<Bridge> bridge,
              std::vector<guint> streams, std::function<void()> released) {
    // Deferred: the connection's work runs inside libnice's receive callback, and so may its
    // close; the agent must not be closed from under that callback.
    loop.defer([&loop, agent, bridge = std::move(bridge), streams = std::move(streams),
                released = std::move(released)]() mutable {
        g_signal_handlers_disconnect_by_data(agent, bridge.get());
        for (guint stream : streams) {
            nice_agent_attach_recv(agent, stream, kComponent, loop.context(), discard, nullptr);
        }
        g_source_destroy(bridge->flush);
        g_source_unref(bridge->flush);
        bridge.reset();
        nice_agent_close_async(agent, on_closed, new CloseContext{&loop, std::move(released)});
    });
}

}  // namespace platform::rtc::ice
