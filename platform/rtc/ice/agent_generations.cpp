// Generations: the libnice stream of each ICE session, its gathering and its local candidates.
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/log/log.hpp"
#include "platform/rtc/ice/agent_core.hpp"
#include "platform/rtc/ice/candidate_text.hpp"
#include "platform/rtc/ice/log_target.hpp"
#include "platform/rtc/ice/nice_callbacks.hpp"
#include "platform/rtc/ice/turn_tls_shim.hpp"

namespace platform::rtc::ice {
namespace {

// The default socket buffers hold about 200 KB: one burst of a fast sender. Larger ones (the
// kernel caps them at its maximum) keep bursts from being dropped before libnice reads them.
void enlarge_socket_buffers(NiceAgent* agent, guint stream) {
    // 4 << 20 is 4,194,304 bytes, applied to both the receive and the send buffer of every socket
    // of the stream.
    constexpr int kBufferBytes = 4 << 20;
    // Called from gather_task only after nice_agent_gather_candidates succeeded, so the stream's
    // sockets are open by then; a null array means there is nothing to enlarge, and the array that
    // is returned is released at the end.
    GPtrArray* sockets = nice_agent_get_sockets(agent, stream, kComponent);
    if (sockets == nullptr) {
        return;
    }
    for (guint i = 0; i < sockets->len; ++i) {
        int fd = g_socket_get_fd(G_SOCKET(g_ptr_array_index(sockets, i)));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
    }
    g_ptr_array_unref(sockets);
}

// Puts ", " between items and nothing before the first: {"a", "b"} gives "a, b", and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += out.empty() ? item : ", " + item;
    }
    return out;
}

}  // namespace

// A linear search over the few generations alive at once. A stream that was already removed yields
// null, which is how late libnice events for a dropped generation are discarded.
Generation* AgentCore::find(guint stream) {
    for (auto& gen : gens_) {
        if (gen.stream == stream) {
            return &gen;
        }
    }
    return nullptr;
}

// Ids come only from next_id_++, so they are never reused. A coroutine that holds the id of a
// dropped generation finds nothing here, rather than finding a newer generation.
Generation* AgentCore::find_id(unsigned id) {
    for (auto& gen : gens_) {
        if (gen.id == id) {
            return &gen;
        }
    }
    return nullptr;
}

Result<Generation*> AgentCore::new_generation() {
    // One component per stream, matching kComponent. libnice returns 0 when it cannot add the
    // stream, and nothing has been changed yet at that point.
    guint stream = nice_agent_add_stream(agent_, 1);
    if (stream == 0) {
        return tl::make_unexpected(std::string("ICE: libnice could not add a stream"));
    }
    // A generation that never carried traffic has nothing to hand over: it goes at once.
    std::vector<unsigned> superseded;
    // Example: generation 1 is active, generation 2 was never promoted, and generation 3 is being
    // added. Generation 2 is dropped now, while generation 1 stays until a promotion gives it a
    // remove_at and on_tick removes it after the grace period.
    for (const auto& gen : gens_) {
        if (gen.id != active_id_ && !gen.remove_at) {
            superseded.push_back(gen.id);
        }
    }
    // The ids are collected first and dropped afterwards, because drop_generation erases from
    // gens_ and would invalidate the loop above.
    for (unsigned id : superseded) {
        drop_generation(id);
    }
    attach_receive(agent_, stream, *loop_, bridge_.get());
    Generation gen;
    gen.id = next_id_++;
    gen.stream = stream;
    gen.policy = config_.policy;
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    // If libnice gives no credentials, local_creds stays default-constructed. g_free of a null
    // pointer does nothing, so both frees are correct on either path.
    if (nice_agent_get_local_credentials(agent_, stream, &ufrag, &pwd)) {
        gen.local_creds = Credentials{ufrag, pwd};
    }
    g_free(ufrag);
    g_free(pwd);
    // The pointer survives later push_backs, since a deque keeps references to its elements then.
    // It does not survive an erase in drop_generation, so callers must not hold it across one.
    gens_.push_back(std::move(gen));
    return &gens_.back();
}

// Retires the generation's TLS shims rather than closing them, disarms the answer watch if it
// watches this stream, resets direct_ whichever stream is going, and only then removes the libnice
// stream. An unknown id returns quietly, so a second drop of the same id is harmless.
void AgentCore::drop_generation(unsigned id) {
    auto it = std::find_if(gens_.begin(), gens_.end(), [id](auto& g) { return g.id == id; });
    if (it == gens_.end()) {
        return;
    }
    VQ_DEBUG(kLog, "ICE generation {} removed", id);
    // Example: a generation dropped at time t has its shims closed by the first watchdog tick at
    // or after t + 5 s, in on_tick.
    constexpr auto kDeallocationTime = std::chrono::seconds(5);
    for (auto& shim : it->shims) {
        retiring_.emplace_back(Clock::now() + kDeallocationTime, std::move(shim));
    }
    if (answer_watch_.stream() == it->stream) {
        answer_watch_.disarm();
    }
    direct_.reset();
    nice_agent_remove_stream(agent_, it->stream);
    gens_.erase(it);
}

// Starts only the newest generation, and only once: a repeated call, or a call after restart
// already started gathering, succeeds without doing anything.
Result<void> AgentCore::gather() {
    if (closed_) {
        return tl::make_unexpected(std::string("ICE: the agent is closed"));
    }
    if (!gens_.back().gathering_started) {
        start_gathering(gens_.back());
    }
    return {};
}

Result<Credentials> AgentCore::restart() {
    if (closed_) {
        return tl::make_unexpected(std::string("ICE: the agent is closed"));
    }
    auto gen = new_generation();
    if (!gen) {
        return tl::make_unexpected(gen.error());
    }
    // The credentials are copied before start_gathering, which can call report_error, and the
    // pointer is not used after that call.
    Credentials local = (*gen)->local_creds;
    VQ_DEBUG(kLog, "ICE restart: generation {}", (*gen)->id);
    start_gathering(**gen);
    return local;
}

void AgentCore::start_gathering(Generation& gen) {
    // This is set before the asynchronous work begins, so a gather() during server resolution does
    // not start a second task. The policy is fixed here from config_ for the whole life of this
    // generation.
    gen.gathering_started = true;
    gen.policy = config_.policy;
    unsigned id = gen.id;
    bool has_turn = std::any_of(servers_.begin(), servers_.end(),
                                [](auto& s) { return s.url.kind == ServerKind::Turn; });
    // The task gets a copy of servers_ and only a weak pointer, so a later change to the list or
    // the agent's release does not disturb the running task.
    asio::co_spawn(executor_, gather_task(weak_from_this(), id, servers_), asio::detached);
    set_gathering(GatheringState::Gathering);
    // The error is reported, but gathering still goes ahead, with force-relay set.
    if (config_.policy == TransportPolicy::Relay && !has_turn) {
        report_error(
            "TURN: the relay-only transport policy needs a TURN server; none is configured");
    }
}

async::Task<void> AgentCore::gather_task(std::weak_ptr<AgentCore> weak, unsigned gen_id,
                                         std::vector<ServerEntry> servers) {
    // Only a weak hold while the names resolve: a resumption left queued on a runtime that shut
    // down meanwhile must not keep the agent, and through it the runtime, alive.
    std::vector<ResolvedServer> resolved;
    std::string failure;
    if (!servers.empty()) {
        std::optional<async::Task<std::vector<ResolvedServer>>> resolving;
        if (auto self = weak.lock()) {
            resolving.emplace(resolve_servers_off_thread(*self->runtime_, servers));
        } else {
            co_return;
        }
        // On an exception, resolved stays empty. configure_servers then sets no servers and clears
        // the STUN server, and gathering still runs.
        try {
            resolved = co_await std::move(*resolving);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    if (!failure.empty()) {
        self->report_error(fmt::format("ICE: resolving the servers failed: {}", failure));
    }
    // The generation may have been dropped by a restart while the names resolved; closing or
    // dropping ends the task without gathering.
    Generation* gen = self->closed_ ? nullptr : self->find_id(gen_id);
    if (gen == nullptr) {
        co_return;
    }
    self->configure_servers(*gen, resolved);
    // force-relay and the STUN server are properties of the whole agent, so they are set from this
    // generation's state right before its own gathering starts.
    g_object_set(self->agent_, "force-relay", gen->policy == TransportPolicy::Relay, nullptr);
    if (!nice_agent_gather_candidates(self->agent_, gen->stream)) {
        self->report_error("ICE: gathering could not start: no local socket could be opened");
        // finish_gathering dereferences find_id without a check, so it is called only once the id
        // has been found again. Running it marks the generation done and, if it is the newest,
        // completes the gathering state.
        if ((gen = self->find_id(gen_id)) != nullptr) {
            self->finish_gathering(gen_id);
        }
        co_return;
    }
    enlarge_socket_buffers(self->agent_, gen->stream);
}

// Uses only the first resolved address of each server. STUN is skipped under the relay policy, and
// only one STUN server is set. Each failing server is reported and skipped, and the others still
// apply.
void AgentCore::configure_servers(Generation& gen, const std::vector<ResolvedServer>& servers) {
    bool stun_set = false;
    for (const auto& server : servers) {
        const ServerUrl& url = server.entry.url;
        const char* kind = url.kind == ServerKind::Turn ? "TURN" : "STUN";
        if (server.addresses.empty()) {
            report_error(fmt::format("{} server {}: {}", kind, url.text, server.error));
            continue;
        }
        const std::string& address = server.addresses.front();
        if (url.kind == ServerKind::Stun) {
            if (gen.policy == TransportPolicy::Relay) {
                continue;
            }
            if (stun_set) {
                VQ_DEBUG(kLog, "libnice uses one STUN server; {} is not used", url.text);
                continue;
            }
            g_object_set(agent_, "stun-server", address.c_str(), "stun-server-port",
                         static_cast<guint>(url.port), nullptr);
            stun_set = true;
            continue;
        }
        std::string relay_address = address;
        guint relay_port = url.port;
        // Any transport other than UDP, including TLS, reaches libnice as a TCP relay. For TLS,
        // libnice connects by TCP to the shim's loopback port.
        NiceRelayType type = url.transport == ServerTransport::Udp ? NICE_RELAY_TYPE_TURN_UDP
                                                                   : NICE_RELAY_TYPE_TURN_TCP;
        if (url.transport == ServerTransport::Tls) {
            auto shim = TurnTlsShim::start(
                runtime_, {url.host, url.port, server.addresses, settings_.turn_tls_ca_file});
            if (!shim) {
                report_error(shim.error());
                continue;
            }
            relay_address = "127.0.0.1";
            relay_port = (*shim)->port();
            // The shim lives with the generation; drop_generation moves it to retiring_ instead of
            // closing it.
            gen.shims.push_back(std::move(*shim));
        }
        if (!nice_agent_set_relay_info(agent_, gen.stream, kComponent, relay_address.c_str(),
                                       relay_port, server.entry.username.c_str(),
                                       server.entry.credential.c_str(), type)) {
            report_error(fmt::format("TURN server {}: libnice refused {}:{}", url.text,
                                     relay_address, relay_port));
            continue;
        }
        // turn_urls lists only the servers libnice accepted. check_relays reads it to decide
        // whether a missing relay candidate is an error.
        gen.turn_urls.push_back(url.text);
    }
    // Clears a STUN server left on the agent by an earlier generation, because the property is
    // agent-wide.
    if (!stun_set) {
        g_object_set(agent_, "stun-server", nullptr, nullptr);
    }
}

void AgentCore::on_local_candidate(CandidateInfo info) {
    Generation* gen = closed_ ? nullptr : find(info.stream);
    if (gen != nullptr) {
        announce(*gen, std::move(info));
    }
}

// May run the user's handler: `gen` must not be used afterwards.
void AgentCore::announce(Generation& gen, CandidateInfo info) {
    // Drops lines with no signalling text, and non-relay candidates under the relay policy.
    // Duplicates are matched by text, because finish_gathering re-reads every candidate that the
    // signal path may already have announced.
    if (info.text.empty() ||
        (gen.policy == TransportPolicy::Relay && info.stats.type != CandidateType::Relay)) {
        return;
    }
    for (const auto& known : gen.local_candidates) {
        if (known.text == info.text) {
            return;
        }
    }
    // Example: the third new candidate of generation 2 gets the id "L2-3".
    info.stats.id = fmt::format("L{}-{}", gen.id, gen.local_candidates.size() + 1);
    std::string text = info.text;
    gen.local_candidates.push_back(std::move(info));
    // Candidates of an older generation are recorded but never signalled; only the newest
    // generation's reach the handler.
    if (gen.id != gens_.back().id) {
        return;
    }
    VQ_DEBUG(kLog, "ICE local candidate {}", text);
    if (auto handler = handlers_.on_local_candidate) {
        handler(text);
    }
}

void AgentCore::on_gathering_done(guint stream) {
    Generation* gen = closed_ ? nullptr : find(stream);
    // The gathering_done guard keeps a repeated signal, or one after the failure path in
    // gather_task, from finishing twice.
    if (gen != nullptr && !gen->gathering_done) {
        finish_gathering(gen->id);
    }
}

void AgentCore::finish_gathering(unsigned gen_id) {
    // libnice emits signals from whichever thread releases its lock, so a candidate's event may
    // trail the end of gathering: take the full list from libnice before announcing the end.
    std::vector<CandidateInfo> all;
    // Precondition: the generation exists. find_id is dereferenced here without a check.
    GSList* list = nice_agent_get_local_candidates(agent_, find_id(gen_id)->stream, kComponent);
    for (GSList* it = list; it != nullptr; it = it->next) {
        auto* candidate = static_cast<NiceCandidate*>(it->data);
        CandidateInfo info = describe_candidate(*candidate);
        gchar* line = nice_agent_generate_local_candidate_sdp(agent_, candidate);
        if (line != nullptr) {
            info.text = signalling_candidate(line);
            g_free(line);
        }
        all.push_back(std::move(info));
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    for (auto& info : all) {
        // Looked up again on each pass, because announce may run the user's handler, which can
        // close the agent or drop this generation.
        Generation* gen = closed_ ? nullptr : find_id(gen_id);
        if (gen == nullptr) {
            return;
        }
        announce(*gen, std::move(info));
    }
    Generation* gen = closed_ ? nullptr : find_id(gen_id);
    if (gen == nullptr) {
        return;
    }
    // gathering_done is set only after every candidate is announced. Only the newest generation
    // moves the GatheringState and calls the handler.
    gen->gathering_done = true;
    check_relays(*gen);
    if (closed_ || gen_id != gens_.back().id) {
        return;
    }
    VQ_DEBUG(kLog, "ICE gathering complete: generation {}", gen_id);
    set_gathering(GatheringState::Complete);
    if (auto handler = closed_ ? nullptr : handlers_.on_gathering_complete) {
        handler();
    }
    // check_relays may just have marked a relay-only generation failed, which changes the state
    // that recompute derives.
    recompute();
}

void AgentCore::check_relays(Generation& gen) {
    // This is an error only when libnice accepted TURN servers yet no relay candidate appeared.
    // Each shim's last error is appended after "; ".
    if (gen.turn_urls.empty() ||
        std::any_of(gen.local_candidates.begin(), gen.local_candidates.end(),
                    [](auto& c) { return c.stats.type == CandidateType::Relay; })) {
        return;
    }
    std::string detail;
    for (const auto& shim : gen.shims) {
        if (auto error = shim->last_error(); !error.empty()) {
            detail += "; " + error;
        }
    }
    if (gen.policy == TransportPolicy::Relay) {
        // failed stays set until the next generation, so recompute reports failure instead of
        // waiting on checks.
        gen.failed = true;  // nothing to pair
    }
    report_error(fmt::format(
        "TURN allocation failed: no relay candidate from {} (wrong credentials or unreachable "
        "server){}",
        join(gen.turn_urls), detail));
}

}  // namespace platform::rtc::ice
