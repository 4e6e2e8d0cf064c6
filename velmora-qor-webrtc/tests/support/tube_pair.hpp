#pragma once
// Two tubes of one process joined the way two applications would join them through their
// signalling: a server tube made without an offer (its port-forward channel listens on loopback),
// and a client tube made from the server's base64 offer (its channel connects to a loopback
// target). The client's answer goes to the server tube's peer connection; with trickle ICE every
// "icecandidate" signal one tube puts on its signal queue goes to the other tube's peer connection.
// Everything goes through the process-wide registry and runtime, as Python would drive them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"

namespace test_support {

using namespace velmora_qor_webrtc;

// The 20-character marker that makes a tube gather host candidates only and skip the router.
inline constexpr std::string_view kTestMarker = "QA_HARNESS_DRYRUN_ON";

// The settings of a server-mode port-forward channel listening on a loopback port of the
// system's choice, and of the channel on the client side that connects to `target_port`.
channel::ProtocolSettings listening_tunnel_settings();
channel::ProtocolSettings forwarding_tunnel_settings(uint16_t target_port);

// Signals a tube put on its queue, as the reader saw them, and the reader itself.
struct TubeEnd {
    std::string tube_id;
    std::string conversation_id;
    std::shared_ptr<Mailbox<SignalMessage>> signals = std::make_shared<Mailbox<SignalMessage>>();
    // The tube's signal queue until read_signals starts its reader.
    std::optional<platform::async::Receiver<SignalMessage>> unread;
    // Ends once the last holder of the tube's signal sender (the tube, its peer connection and
    // whatever they lent it to) is gone.
    platform::async::TaskHandle<void> signal_reader;

    // Starts the reader on the process runtime; with `route_to`, every "icecandidate" signal
    // also goes to that tube's peer connection, as the application's signalling would carry it.
    void read_signals(std::optional<std::string> route_to = std::nullopt);
    // None once the tube has left the registry.
    TubePtr tube() const;
    std::optional<TubeStatus> status() const;
    size_t signals_of_kind(std::string_view kind) const;
};

// What differs between the tubes a test makes; the rest of the request is fixed (no relay
// server, no tube id, no Python handler).
struct TubeSpec {
    std::string conversation_id = {};
    channel::ProtocolSettings settings = {};
    bool trickle_ice = true;
    std::string callback_token = "e2e-callback-token";
    std::string client_version = "ms16.5.0";
    std::string vlt_config = std::string(kTestMarker);
    // Base64 of the peer's offer; none makes a server tube.
    std::optional<std::string> offer = std::nullopt;
    Capabilities capabilities = Capabilities::NONE;
};

struct CreatedTube {
    TubeEnd end;
    CreateTubeResult result;
};

// One tube through the process-wide registry, with a signal queue of its own (not read yet).
tl::expected<CreatedTube, std::string> create_tube_end(TubeSpec spec);

struct TubePairOptions {
    bool trickle_ice = true;
    // Where the client tube's channel connects.
    uint16_t target_port = 0;
    std::string server_vlt_config = std::string(kTestMarker);
    std::string client_vlt_config = std::string(kTestMarker);
    std::string server_callback_token = "e2e-server-token";
    std::string client_callback_token = "e2e-client-token";
    Capabilities capabilities = Capabilities::NONE;
    // Prefix of both conversation ids; a counter keeps the pairs of a process apart.
    std::string name = "e2e";
};

// Runs a task on the process-wide runtime from a thread outside it.
template <class T>
T run_on_process_runtime(platform::async::Task<T> task) {
    return get_runtime()->block_on(std::move(task));
}

class TubePair {
  public:
    // Creates both tubes and starts the signalling between them; it does not wait for the
    // connection (see wait_ready). The error names the step that failed.
    static tl::expected<std::unique_ptr<TubePair>, std::string> open(TubePairOptions options);

    TubePair(const TubePair&) = delete;
    TubePair& operator=(const TubePair&) = delete;
    // Closes through the registry whichever tube is still registered.
    ~TubePair();

    // Both tubes report Ready: the data channel is open on both sides.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Neither tube is in the registry any more, and both signal readers have ended, which
    // needs every holder of a tube's signal sender to have let go.
    bool wait_gone(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Asks the registry to close one tube; the registry's answer.
    tl::expected<void, std::string> close(
        const TubeEnd& end, std::optional<CloseConnectionReason> reason = std::nullopt) const;

    const TubeEnd& server() const { return server_; }
    const TubeEnd& client() const { return client_; }
    // Where the server tube's channel listens for local clients.
    const asio::ip::tcp::endpoint& listening() const { return listening_; }
    // What the registry answered to each creation.
    const CreateTubeResult& server_result() const { return server_result_; }
    const CreateTubeResult& client_result() const { return client_result_; }

  private:
    TubePair() = default;

    TubeEnd server_;
    TubeEnd client_;
    asio::ip::tcp::endpoint listening_;
    CreateTubeResult server_result_;
    CreateTubeResult client_result_;
};

// The process's open file descriptors (sockets included).
size_t open_descriptors();

// A blocking round trip through a port forward: connects to `at`, writes `bytes`, reads as many
// back and closes. The bytes read, or none on a connection error or after `limit`.
std::optional<std::string> round_trip(const asio::ip::tcp::endpoint& at, std::string_view bytes,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace test_support
