#include "platform/rtc/ice/agent_core.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/log/library_bridges.hpp"
#include "platform/log/log.hpp"
#include "platform/rtc/ice/consent_request.hpp"
#include "platform/rtc/ice/local_addresses.hpp"
#include "platform/rtc/ice/log_target.hpp"
#include "platform/rtc/ice/nice_callbacks.hpp"
#include "platform/rtc/ice/turn_tls_shim.hpp"

namespace platform::rtc::ice {

namespace {
// libnice starts one connectivity check per tick of this timer (triggered checks included), and a
// connection needs a few ticks before a pair is nominated: at libnice's default of 20 ms those
// ticks were most of a connection's set-up. A connection has a handful of pairs, so the smallest
// pacing that ICE allows (5 ms) costs the network next to nothing.
constexpr guint kCheckPacingMs = 5;
}  // namespace

AgentCore::AgentCore(std::shared_ptr<async::Runtime> runtime, async::Executor executor,
                     IceSettings settings, IceConfig config, std::vector<ServerEntry> servers,
                     Role role, IceAgent::Handlers handlers)
    : runtime_(std::move(runtime)),
      executor_(std::move(executor)),
      settings_(std::move(settings)),
      config_(std::move(config)),
      servers_(std::move(servers)),
      role_(role),
      handlers_(std::move(handlers)),
      watchdog_(executor_),
      tie_breaker_(random_tie_breaker()) {}

AgentCore::~AgentCore() {
    close();
}

Result<void> AgentCore::open() {
    log::install_glib_log_bridge();
    auto addresses = choose_local_addresses(system_interface_addresses());
    if (addresses.empty()) {
        return tl::make_unexpected(std::string("ICE: the host has no usable local address"));
    }
    loop_ = &GlibLoops::acquire();
    // Aggressive nomination: the controlling side nominates with its first checks, so a pair
    // is selected one check round earlier than with a separate nominating round.
    agent_ = nice_agent_new_full(loop_->context(), NICE_COMPATIBILITY_RFC5245,
                                 static_cast<NiceAgentOption>(NICE_AGENT_OPTION_CONSENT_FRESHNESS |
                                                              NICE_AGENT_OPTION_ICE_TRICKLE));
    if (agent_ == nullptr) {
        GlibLoops::release(*loop_);
        loop_ = nullptr;
        return tl::make_unexpected(std::string("ICE: libnice could not create an agent"));
    }
    g_object_set(agent_, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "controlling-mode",
                 role_ == Role::Controlling, "stun-pacing-timer", kCheckPacingMs, nullptr);
    for (const auto& text : addresses) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, text.c_str())) {
            nice_agent_add_local_address(agent_, &address);
            VQ_DEBUG(kLog, "ICE local address {}", text);
        }
    }
    bridge_ = std::make_shared<Bridge>();
    bridge_->executor = executor_;
    if (const auto* serial = executor_.target<async::SerialContext>()) {
        bridge_->serial = *serial;
    }
    bridge_->owner = weak_from_this();
    attach_flush(*loop_, bridge_.get());
    connect_signals(agent_, bridge_.get());
    auto first = new_generation();
    if (!first) {
        return tl::make_unexpected(first.error());
    }
    start_watchdog();
    return {};
}

Result<void> AgentCore::set_config(IceConfig config) {
    auto servers = parse_servers(config.servers);
    if (!servers) {
        return tl::make_unexpected(servers.error());
    }
    config_ = std::move(config);
    servers_ = std::move(*servers);
    return {};
}

void AgentCore::set_role(Role role) {
    role_ = role;
    if (!closed_) {
        g_object_set(agent_, "controlling-mode", role == Role::Controlling, nullptr);
    }
}

bool AgentCore::send(std::span<const uint8_t> packet) {
    Generation* gen = closed_ || state_ == ConnectionState::Failed ? nullptr : find_id(active_id_);
    if (gen == nullptr || !usable(gen->nice_state)) {
        return false;
    }
    if (auto direct = direct_.send(agent_, gen->stream, kComponent, packet)) {
        if (!*direct) {
            return false;
        }
        if (holding_ == 0) {
            direct_.flush();
        }
    } else {
        gint sent =
            nice_agent_send(agent_, gen->stream, kComponent, static_cast<guint>(packet.size()),
                            reinterpret_cast<const gchar*>(packet.data()));
        if (sent < 0 || static_cast<size_t>(sent) != packet.size()) {
            return false;
        }
    }
    bytes_sent_ += packet.size();
    ++packets_sent_;
    return true;
}

// While a burst is handled, datagrams wait and leave together once it is done; otherwise at once,
// since nothing else would follow them soon (a round trip must not wait for anything).
void AgentCore::hold_sends() {
    ++holding_;
}

void AgentCore::release_sends() {
    if (holding_ > 0 && --holding_ == 0) {
        direct_.flush();
    }
}

void AgentCore::on_packets() {
    if (closed_) {
        return;  // the packets went with the bridge
    }
    bridge_->queue.take(batch_);
    if (batch_.empty()) {
        bridge_->queue.recycle(batch_);
        return;
    }
    auto receive = handlers_.on_receive;
    // What the packets make the layers above send (acknowledgements, data the peer's
    // acknowledgements let out, answers) leaves as one batch after the last of them.
    hold_sends();
    for (const auto& packet : batch_) {
        bytes_received_ += packet.size();
        ++packets_received_;
        if (receive) {
            receive(packet);
            if (closed_) {
                break;
            }
        }
    }
    release_sends();
    bridge_->queue.recycle(batch_);
    heard_from_peer();
}

void AgentCore::on_component_state(guint stream) {
    Generation* gen = closed_ ? nullptr : find(stream);
    if (gen == nullptr) {
        return;
    }
    auto now_state =
        static_cast<NiceComponentState>(nice_agent_get_component_state(agent_, stream, kComponent));
    if (now_state == gen->nice_state) {
        return;
    }
    VQ_DEBUG(kLog, "ICE generation {} component {}", gen->id,
             nice_component_state_to_string(now_state));
    gen->nice_state = now_state;
    if (usable(now_state)) {
        gen->ever_connected = true;
        gen->consent_lost_at.reset();
    } else if (now_state == NICE_COMPONENT_STATE_FAILED && gen->ever_connected &&
               !gen->consent_lost_at) {
        gen->consent_lost_at = Clock::now();
    }
    promote_newer();
    recompute();
}

void AgentCore::on_selected_pair(guint stream, CandidateStats local, CandidateStats remote) {
    Generation* gen = closed_ ? nullptr : find(stream);
    if (gen == nullptr) {
        return;
    }
    VQ_DEBUG(kLog, "ICE generation {} selected pair {} {}:{} -> {} {}:{}", gen->id,
             name(local.type), local.address, local.port, name(remote.type), remote.address,
             remote.port);
    gen->selected = SelectedPair{std::move(local), std::move(remote), bytes_sent_, bytes_received_};
    direct_.reset();
    apply_coalescing(*gen);
}

void AgentCore::set_receive_coalescing(bool on) {
    coalescing_ = on;
    if (Generation* gen = closed_ ? nullptr : find_id(active_id_)) {
        apply_coalescing(*gen);
    }
}

// On the latest selected pair's socket only, and only while it is plain UDP: the other sockets
// carry checks and relayed traffic (TURN's framing would not survive a merge), and the socket of
// a pair given up may carry relayed traffic next.
void AgentCore::apply_coalescing(const Generation& gen) {
    sockaddr_storage remote{};
    GSocket* socket = coalescing_ && !closed_
                          ? selected_udp_socket(agent_, gen.stream, kComponent, &remote)
                          : nullptr;
    if (socket == coalesced_) {
        if (socket != nullptr) {
            g_object_unref(socket);
        }
        return;
    }
    stop_coalescing();
    if (socket == nullptr) {
        return;
    }
    int on = 1;
    if (setsockopt(g_socket_get_fd(socket), SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
        VQ_DEBUG(kLog, "ICE: the kernel does not coalesce received datagrams");
    }
    coalesced_ = socket;
}

void AgentCore::stop_coalescing() {
    if (coalesced_ == nullptr) {
        return;
    }
    if (!g_socket_is_closed(coalesced_)) {
        int off = 0;
        setsockopt(g_socket_get_fd(coalesced_), SOL_UDP, UDP_GRO, &off, sizeof off);
    }
    g_object_unref(coalesced_);
    coalesced_ = nullptr;
}

void AgentCore::set_gathering(GatheringState s) {
    if (s == gathering_ || closed_) {
        return;
    }
    gathering_ = s;
    if (auto handler = handlers_.on_gathering_state) {
        handler(s);
    }
}

void AgentCore::report_error(const std::string& text) {
    VQ_WARN(kLog, "{}", text);
    if (closed_) {
        return;
    }
    if (auto handler = handlers_.on_error) {
        handler(text);
    }
}

void AgentCore::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    state_ = ConnectionState::Closed;
    direct_.reset();
    stop_coalescing();
    handlers_ = {};
    watchdog_.cancel();
    answer_watch_.disarm();
    std::vector<guint> streams;
    // The TLS relays carry libnice's TURN deallocations: they close after libnice let go.
    std::vector<std::shared_ptr<TurnTlsShim>> shims;
    for (auto& [deadline, shim] : retiring_) {
        shims.push_back(std::move(shim));
    }
    retiring_.clear();
    for (auto& gen : gens_) {
        shims.insert(shims.end(), gen.shims.begin(), gen.shims.end());
        streams.push_back(gen.stream);
    }
    auto released = [shims = std::move(shims), token = released_] {
        for (const auto& shim : shims) {
            shim->close();
        }
        token.cancel();
    };
    if (agent_ != nullptr) {
        teardown(*loop_, agent_, std::move(bridge_), std::move(streams), std::move(released));
        agent_ = nullptr;
    } else {
        released();
    }
}

}  // namespace platform::rtc::ice
