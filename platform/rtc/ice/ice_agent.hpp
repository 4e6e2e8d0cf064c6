#pragma once
// One ICE agent per peer connection, on libnice: one stream with one component (everything is
// bundled and RTCP is multiplexed), RFC 5245 mode, regular nomination, consent freshness, no
// ICE-TCP, trickle in both directions.
//
// Threading: every method is called on the executor given at creation (the peer connection's
// serial context) and every handler runs there. libnice runs on a GLib loop thread that only
// posts into that executor; after `close` no handler runs and no libnice callback reaches the
// agent.
//
// ICE restart (either side) starts a new generation: new local credentials, a fresh gathering
// (begun at once) under the configuration as it is then, new remote candidates. The previous
// generation's selected pair keeps carrying packets until the new one connects, and keeps
// receiving for two seconds more, so the layers above see no gap when the old path still works.
//
// Liveness: what comes from the peer (its packets, its answers to consent checks) keeps the
// connection up; what we send does not. A pair on which the peer has been quiet for the
// keep-alive interval (or a third of the disconnected timeout, if shorter) carries a consent
// check, a STUN Binding request the peer must answer, every liveness tick until something comes
// back; one also goes out whenever we have sent nothing for the keep-alive interval. Once a check
// went unanswered, the connection is disconnected when the peer has been silent for the
// disconnected timeout and has failed at the failed timeout. libnice's own consent freshness
// (which gives up 5 to 10 s after the last answer) counts as the disconnected timeout spent.
// Through a TURN server reached over TCP or TLS the answers cannot be seen: there only the
// peer's packets and libnice's consent freshness tell.
//
// The runtime must outlive the agent's release: await `wait_released` after `close`.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/rtc/ice/types.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace platform::rtc::ice {

class AgentCore;

class IceAgent {
  public:
    struct Handlers {
        // A gathered local candidate in the "candidate:..." form.
        std::function<void(const std::string& candidate)> on_local_candidate;
        // End of candidates for the current gathering (after its last on_local_candidate).
        std::function<void()> on_gathering_complete;
        std::function<void(GatheringState)> on_gathering_state;
        std::function<void(ConnectionState)> on_connection_state;
        // A packet that arrived on the connection; the bytes are valid during the call only.
        std::function<void(std::span<const uint8_t>)> on_receive;
        // Something went wrong that did not stop the agent; TURN failures name "TURN".
        std::function<void(const std::string& error)> on_error;
    };

    // Fails when the configuration is invalid or libnice cannot be set up.
    static Result<std::unique_ptr<IceAgent>> create(std::shared_ptr<async::Runtime> runtime,
                                                    async::Executor executor, IceSettings settings,
                                                    IceConfig config, Role role,
                                                    Handlers handlers = {});
    ~IceAgent();
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    void set_handlers(Handlers handlers);
    // Takes effect at the next gathering (an ICE restart), TURN credentials included.
    Result<void> set_config(IceConfig config);
    const IceConfig& config() const;
    // Set from the offer/answer role before checks begin (the offerer controls).
    void set_role(Role role);

    // Of the newest generation: what the next local description carries.
    Credentials local_credentials() const;
    // Starts gathering for the current generation; a second call does nothing.
    Result<void> gather();
    // Local ICE restart: new credentials, returned, and a fresh gathering.
    Result<Credentials> restart();
    // The peer's credentials. New ones while the peer's are already known mean that the peer
    // restarted: the agent restarts too (new local credentials, fresh gathering); returns true.
    Result<bool> set_remote_credentials(const Credentials& remote);
    // One remote candidate, with or without the "candidate:" prefix. An empty text is the end of
    // candidates. Host names ending in ".local" are resolved off the runtime threads, or dropped.
    Result<void> add_remote_candidate(std::string_view candidate);
    void add_remote_end_of_candidates();

    // Sends on the selected pair; false when there is none or the packet could not be sent.
    bool send(std::span<const uint8_t> packet);
    // Between these (they nest), datagrams wait and leave together at the last release: for a
    // burst of them, such as one large message. Received packets are handled so on their own.
    void hold_sends();
    void release_sends();
    // Lets the kernel hand a burst of equal-sized datagrams from the peer over as one packet (UDP
    // GRO) on a selected pair of plain UDP: one read and one wake-up for the whole burst, and on
    // loopback none of the per-datagram work of cutting the sender's segmented send apart. Only
    // for a layer above that can cut such a packet apart again (DTLS records carry their
    // lengths; RTP packets do not). Off by default.
    void set_receive_coalescing(bool on);

    GatheringState gathering_state() const;
    ConnectionState connection_state() const;
    // The candidates gathered so far by the current generation, as on_local_candidate gave them.
    std::vector<std::string> local_candidates() const;
    IceStats stats() const;

    // Idempotent. No handler runs after it returns; libnice lets go of the agent (releasing TURN
    // allocations) on its own thread afterwards.
    void close();
    // Completes once libnice has let go of the agent after `close`.
    async::Task<void> wait_released() const;

  private:
    explicit IceAgent(std::shared_ptr<AgentCore> core);
    std::shared_ptr<AgentCore> core_;
};

}  // namespace platform::rtc::ice
