#pragma once
// The state behind IceAgent. Lives on the connection's executor; libnice's thread reaches it
// only through the Bridge, which posts into that executor.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nice/agent.h>
#include <asio/steady_timer.hpp>

#include "platform/async/serial_context.hpp"
#include "platform/async/sync.hpp"
#include "platform/rtc/ice/direct_send.hpp"
#include "platform/rtc/ice/glib_loop.hpp"
#include "platform/rtc/ice/ice_agent.hpp"
#include "platform/rtc/ice/recv_queue.hpp"
#include "platform/rtc/ice/server_resolve.hpp"
#include "platform/rtc/ice/socket_watch.hpp"

namespace platform::rtc::ice {

class TurnTlsShim;

class AgentCore;
using Clock = std::chrono::steady_clock;

// Everything is bundled and RTCP multiplexed: one component per stream.
constexpr guint kComponent = 1;

inline bool usable(NiceComponentState s) {
    return s == NICE_COMPONENT_STATE_CONNECTED || s == NICE_COMPONENT_STATE_READY;
}

// What libnice's callbacks hold (as user data). Outlives every callback: the teardown drops it
// on the loop thread only after the signal handlers are gone and reception is detached.
struct Bridge {
    async::Executor executor;
    // The executor as a serial context, when it is one: received packets then run on the loop
    // thread whenever the connection's context is idle, sparing a worker's wake-up.
    std::optional<async::SerialContext> serial;
    std::weak_ptr<AgentCore> owner;
    RecvQueue queue;
    // Ready while received packets wait: libnice reads the socket dry in one dispatch, and this
    // source runs after it, so the packets of one wake-up make one batch.
    GSource* flush = nullptr;

    template <class F>
    void post(F f);
    // At once on this thread when the context is idle, else as `post`.
    template <class F>
    void run(F f);
};

// A candidate as libnice described it, copied out on the thread that saw it.
struct CandidateInfo {
    guint stream = 0;
    CandidateStats stats;  // without id
    std::string text;      // "candidate:..." (local candidates only)
};

struct SelectedPair {
    CandidateStats local;
    CandidateStats remote;
    uint64_t sent_before = 0;
    uint64_t received_before = 0;
};

// One ICE generation: a libnice stream with its credentials and candidates. A restart makes a
// new one; the old one is removed once the new one carries the traffic.
struct Generation {
    unsigned id = 0;
    guint stream = 0;
    Credentials local_creds;
    std::optional<Credentials> remote_creds;
    TransportPolicy policy = TransportPolicy::All;
    bool gathering_started = false;
    bool gathering_done = false;
    std::vector<std::string> turn_urls;
    std::vector<std::shared_ptr<TurnTlsShim>> shims;
    std::vector<CandidateInfo> local_candidates;
    std::vector<CandidateStats> remote_candidates;
    unsigned pending_resolutions = 0;
    bool end_of_candidates_waiting = false;
    NiceComponentState nice_state = NICE_COMPONENT_STATE_DISCONNECTED;
    bool ever_connected = false;
    bool failed = false;  // sticky until the next generation
    std::optional<Clock::time_point> consent_lost_at;
    std::optional<SelectedPair> selected;
    std::optional<Clock::time_point> remove_at;
};

class AgentCore : public std::enable_shared_from_this<AgentCore> {
  public:
    AgentCore(std::shared_ptr<async::Runtime> runtime, async::Executor executor,
              IceSettings settings, IceConfig config, std::vector<ServerEntry> servers, Role role,
              IceAgent::Handlers handlers);
    ~AgentCore();

    Result<void> open();  // creates the libnice agent and the first generation

    // The public operations (see IceAgent).
    void set_handlers(IceAgent::Handlers handlers) { handlers_ = std::move(handlers); }
    Result<void> set_config(IceConfig config);
    const IceConfig& config() const { return config_; }
    void set_role(Role role);
    Credentials local_credentials() const { return gens_.back().local_creds; }
    Result<void> gather();
    Result<Credentials> restart();
    Result<bool> set_remote_credentials(const Credentials& remote);
    Result<void> add_remote_candidate(std::string_view text);
    void add_remote_end_of_candidates();
    bool send(std::span<const uint8_t> packet);
    void hold_sends();
    void release_sends();
    void set_receive_coalescing(bool on);
    GatheringState gathering_state() const { return gathering_; }
    ConnectionState connection_state() const { return state_; }
    std::vector<std::string> local_candidates() const;
    IceStats stats() const;
    void close();
    async::Task<void> wait_released() const { co_await released_.cancelled(); }

    // Events from libnice, on the executor.
    void on_local_candidate(CandidateInfo info);
    void on_remote_candidate(CandidateInfo info);
    void on_gathering_done(guint stream);
    void on_component_state(guint stream);
    void on_selected_pair(guint stream, CandidateStats local, CandidateStats remote);
    void on_packets();
    void on_socket_data(guint stream);

  private:
    Generation* find(guint stream);
    Generation* find_id(unsigned id);
    Result<Generation*> new_generation();
    void drop_generation(unsigned id);
    void start_gathering(Generation& gen);
    static async::Task<void> gather_task(std::weak_ptr<AgentCore> weak, unsigned gen_id,
                                         std::vector<ServerEntry> servers);
    void configure_servers(Generation& gen, const std::vector<ResolvedServer>& servers);
    void finish_gathering(unsigned gen_id);
    void check_relays(Generation& gen);
    Result<void> apply_remote_credentials(Generation& gen, const Credentials& remote);
    void record_remote(Generation& gen, CandidateStats stats);
    void announce(Generation& gen, CandidateInfo info);
    Result<void> add_remote_line(Generation& gen, const std::string& nice_line);
    static async::Task<void> resolve_candidate(std::shared_ptr<AgentCore> self, unsigned gen_id,
                                               std::string host, std::vector<std::string> tokens);
    void promote(Generation& gen);
    void promote_newer();
    void apply_coalescing(const Generation& gen);
    void stop_coalescing();

    void start_watchdog();
    void on_tick();
    void check_consent();
    void watch_sockets(const Generation& gen);
    void heard_from_peer();
    void recompute();
    void report_state(ConnectionState next);
    void set_gathering(GatheringState s);
    void report_error(const std::string& text);

    std::shared_ptr<async::Runtime> runtime_;
    async::Executor executor_;
    IceSettings settings_;
    IceConfig config_;
    std::vector<ServerEntry> servers_;
    Role role_;
    IceAgent::Handlers handlers_;

    GlibLoop* loop_ = nullptr;
    NiceAgent* agent_ = nullptr;
    std::shared_ptr<Bridge> bridge_;
    std::deque<Generation> gens_;  // oldest first; the back is the newest
    unsigned active_id_ = 0;       // the generation that carries the traffic; 0: none yet
    unsigned next_id_ = 1;

    GatheringState gathering_ = GatheringState::New;
    ConnectionState state_ = ConnectionState::New;
    bool closed_ = false;
    async::CancellationToken released_;

    asio::steady_timer watchdog_;
    bool watchdog_running_ = false;
    uint64_t bytes_sent_ = 0;
    uint64_t bytes_received_ = 0;
    uint64_t packets_sent_ = 0;
    uint64_t packets_received_ = 0;
    // The last sign of life from the peer on the active generation, and whether a consent check
    // has been sent since without an answer (only then does the silence count). Answers are seen
    // on some paths only (see agent_consent.cpp): checks count once one was seen on this one.
    Clock::time_point last_heard_{};
    bool check_unanswered_ = false;
    bool answers_visible_ = false;
    uint64_t tie_breaker_ = 0;
    SocketWatch answer_watch_;
    // When the last packet went out, as seen at the ticks.
    uint64_t packets_sent_seen_ = 0;
    Clock::time_point last_sent_{};
    std::vector<Packet> batch_;
    DirectSend direct_;
    unsigned holding_ = 0;  // hold_sends calls not yet released
    bool coalescing_ = false;
    GSocket* coalesced_ = nullptr;  // a reference of ours: the socket that coalesces, if any
    // TLS relays of removed generations, kept a moment for libnice's TURN deallocations.
    std::vector<std::pair<Clock::time_point, std::shared_ptr<TurnTlsShim>>> retiring_;
};

template <class F>
void Bridge::post(F f) {
    asio::post(executor, [owner = owner, f = std::move(f)]() mutable {
        if (auto core = owner.lock()) {
            f(*core);
        }
    });
}

template <class F>
void Bridge::run(F f) {
    if (!serial) {
        post(std::move(f));
        return;
    }
    async::run_inline(*serial, [owner = owner, f = std::move(f)]() mutable {
        if (auto core = owner.lock()) {
            f(*core);
        }
    });
}

}  // namespace platform::rtc::ice
