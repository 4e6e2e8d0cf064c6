/*
 * Builds pairs of tubes in the process-wide registry for end-to-end tunnel tests: a listening
 * server tube whose offer is given to a forwarding client tube, whose answer is then applied to
 * the server's peer connection. Each tube's signals are drained by a spawned reader that records
 * them and, with trickle ICE, routes candidates to the other tube. TubeEnd looks its tube up by id
 * on each call instead of holding it. Also holds polling waits, a count of open descriptors and a
 * blocking TCP round trip.
 */
#include "velmora-qor-webrtc/tests/support/tube_pair.hpp"

#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <charconv>

#include <fmt/format.h>
#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace test_support {

using platform::async::Receiver;
using platform::async::Task;

namespace {

// Records every signal of one tube and, with a destination, hands its candidates to the other
// tube's peer connection as the application's signalling would. The destination is looked up
// for each candidate and let go at once: holding it would keep the other tube's peer connection,
// and with it the other reader, alive.
Task<void> tube_pair_read_signals(Receiver<SignalMessage> rx,
                                  std::shared_ptr<Mailbox<SignalMessage>> seen,
                                  std::optional<std::string> route_to) {
    for (;;) {
        // An empty recv ends the reader; wait_gone waits for that through signal_reader.
        std::optional<SignalMessage> message = co_await rx.recv();
        if (!message) {
            co_return;
        }
        // Every message is recorded before routing, candidates and other kinds alike.
        seen->push(*message);
        if (!route_to || message->kind != "icecandidate") {
            continue;
        }
        std::shared_ptr<WebRtcPeerConnection> pc;
        if (TubePtr tube = TubeRegistry::instance().get_by_tube_id(*route_to)) {
            pc = tube->peer_connection.load();
        }
        if (pc) {
            // The result is discarded, so a refused candidate does not stop the reader.
            auto adding = add_ice_candidate(*pc, message->data);
            (void)co_await std::move(adding);
        }
    }
}

tl::expected<asio::ip::tcp::endpoint, std::string> tube_pair_parse_endpoint(
    const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return tl::unexpected("no port in " + text);
    }
    std::error_code ec;
    auto address = asio::ip::make_address(text.substr(0, colon), ec);
    uint16_t port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    auto [end, err] = std::from_chars(first, last, port);
    if (ec || err != std::errc() || end != last || port == 0) {
        return tl::unexpected("not a numeric address with a port: " + text);
    }
    return asio::ip::tcp::endpoint(address, port);
}

// Makes conversation ids distinct across pairs; fetch_add returns the old value, so the first pair
// gets 0.
std::atomic<uint64_t> tube_pair_counter{0};

}  // namespace

channel::ProtocolSettings listening_tunnel_settings() {
    // Port 0 lets the system choose; the bound address comes back as actual_local_listen_addr.
    return {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
}

channel::ProtocolSettings forwarding_tunnel_settings(uint16_t target_port) {
    return {
        {"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", target_port}};
}

void TubeEnd::read_signals(std::optional<std::string> route_to) {
    // Runs at most once: unread is emptied below, so a second call returns here.
    if (!unread) {
        return;
    }
    auto reader = tube_pair_read_signals(std::move(*unread), signals, std::move(route_to));
    unread.reset();
    signal_reader = get_runtime()->spawn(std::move(reader));
}

TubePtr TubeEnd::tube() const {
    // Null while tube_id is empty or when the registry does not find the id.
    return tube_id.empty() ? nullptr : TubeRegistry::instance().get_by_tube_id(tube_id);
}

std::optional<TubeStatus> TubeEnd::status() const {
    TubePtr t = tube();
    if (!t) {
        return std::nullopt;
    }
    // try_read does not block; a lock held elsewhere reads as no status, and the waits simply
    // check again.
    auto guard = t->status->lock.try_read();
    if (!guard) {
        return std::nullopt;
    }
    return t->status->value;
}

size_t TubeEnd::signals_of_kind(std::string_view kind) const {
    size_t n = 0;
    // Counts over a snapshot, so messages that arrive during the count are left out.
    for (const SignalMessage& m : signals->snapshot()) {
        n += m.kind == kind ? 1 : 0;
    }
    return n;
}

tl::expected<CreatedTube, std::string> create_tube_end(TubeSpec spec) {
    // The sending end goes to the tube; the receiving end waits in unread until read_signals
    // starts a reader on it.
    auto [tx, rx] = platform::async::unbounded_channel<SignalMessage>();
    CreatedTube made;
    made.end.conversation_id = spec.conversation_id;
    made.end.unread.emplace(std::move(rx));
    auto created = run_on_process_runtime(TubeRegistry::instance().create_tube({
        .conversation_id = spec.conversation_id,
        .settings = std::move(spec.settings),
        .trickle_ice = spec.trickle_ice,
        .callback_token = std::move(spec.callback_token),
        .vrelay_server = "",
        .client_version = std::move(spec.client_version),
        .vlt_config = std::move(spec.vlt_config),
        .offer = std::move(spec.offer),
        .signal_sender = std::move(tx),
        .tube_id = std::nullopt,
        .python_handler_tx = std::nullopt,
        .capabilities = spec.capabilities,
    }));
    if (!created) {
        return tl::unexpected(created.error());
    }
    made.result = std::move(*created);
    made.end.tube_id = made.result["tube_id"];
    // An end with an empty id would look like one with no tube, so it is refused.
    if (made.end.tube_id.empty()) {
        return tl::unexpected(std::string("no tube id in the result"));
    }
    return made;
}

tl::expected<std::unique_ptr<TubePair>, std::string> TubePair::open(TubePairOptions options) {
    std::unique_ptr<TubePair> pair(new TubePair());
    const uint64_t n = tube_pair_counter.fetch_add(1);

    // The server tube is made first because the client needs its offer, and the tests need its
    // listen address.
    auto server = create_tube_end({
        .conversation_id = fmt::format("{}-{}-listener", options.name, n),
        .settings = listening_tunnel_settings(),
        .trickle_ice = options.trickle_ice,
        .callback_token = options.server_callback_token,
        .vlt_config = options.server_vlt_config,
        .capabilities = options.capabilities,
    });
    if (!server) {
        return tl::unexpected("server tube: " + server.error());
    }
    pair->server_ = std::move(server->end);
    pair->server_result_ = std::move(server->result);
    const std::string offer = pair->server_result_["offer"];
    if (offer.empty()) {
        return tl::unexpected(std::string("server tube: no offer in the result"));
    }
    auto listening = tube_pair_parse_endpoint(pair->server_result_["actual_local_listen_addr"]);
    if (!listening) {
        return tl::unexpected("server tube: listen address: " + listening.error());
    }
    pair->listening_ = *listening;

    auto client = create_tube_end({
        .conversation_id = fmt::format("{}-{}-forwarder", options.name, n),
        .settings = forwarding_tunnel_settings(options.target_port),
        .trickle_ice = options.trickle_ice,
        .callback_token = options.client_callback_token,
        .vlt_config = options.client_vlt_config,
        .offer = offer,
        .capabilities = options.capabilities,
    });
    if (!client) {
        return tl::unexpected("client tube: " + client.error());
    }
    pair->client_ = std::move(client->end);
    pair->client_result_ = std::move(client->result);
    const std::string answer64 = pair->client_result_["answer"];
    if (answer64.empty()) {
        return tl::unexpected(std::string("client tube: no answer in the result"));
    }

    auto answer = decode_remote_sdp(answer64);
    if (!answer) {
        return tl::unexpected("client answer: " + answer.error());
    }
    // The tube and its peer connection are released as soon as they are used, so the pair holds no
    // reference that would keep them alive after a close.
    TubePtr server_tube = pair->server_.tube();
    std::shared_ptr<WebRtcPeerConnection> server_pc =
        server_tube ? server_tube->peer_connection.load() : nullptr;
    server_tube.reset();
    if (!server_pc) {
        return tl::unexpected(std::string("server tube: no peer connection for the answer"));
    }
    auto applied = run_on_process_runtime(set_remote_description(*server_pc, *answer, true));
    server_pc.reset();
    if (!applied) {
        return tl::unexpected("server tube: answer refused: " + applied.error().display());
    }

    // Without trickle ICE every candidate travelled inside the descriptions.
    if (options.trickle_ice) {
        // Each reader routes candidates to the other tube's peer connection.
        pair->server_.read_signals(pair->client_.tube_id);
        pair->client_.read_signals(pair->server_.tube_id);
    } else {
        pair->server_.read_signals();
        pair->client_.read_signals();
    }
    return pair;
}

TubePair::~TubePair() {
    // Only ends still found in the registry are closed; close errors are ignored here.
    for (const TubeEnd* end : {&server_, &client_}) {
        if (end->tube()) {
            (void)close(*end);
        }
    }
}

bool TubePair::wait_ready(std::chrono::milliseconds limit) const {
    return wait_until(
        [&] {
            // Both must read Ready in the same check; an unreadable status counts as not ready.
            return server_.status() == TubeStatus::Ready && client_.status() == TubeStatus::Ready;
        },
        limit);
}

bool TubePair::wait_gone(std::chrono::milliseconds limit) const {
    return wait_until(
        [&] {
            // Gone means both tubes are out of the registry and both signal readers have finished.
            return !server_.tube() && !client_.tube() && server_.signal_reader.is_finished() &&
                   client_.signal_reader.is_finished();
        },
        limit);
}

tl::expected<void, std::string> TubePair::close(const TubeEnd& end,
                                                std::optional<CloseConnectionReason> reason) const {
    // An empty reason is passed on to the registry as it is.
    return run_on_process_runtime(TubeRegistry::instance().close_tube(end.tube_id, reason));
}

size_t open_descriptors() {
    size_t n = 0;
    // The count includes "." and "..", and the descriptor opendir opens for itself, so only
    // differences between two calls are meaningful. Without /proc it returns 0.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n;
}

// Sends bytes and reads until at least as many come back, returning nullopt on a failed connect,
// write or read, or when the limit runs out. Empty bytes return "" without reading. A chunk can
// overshoot, so the result may be longer than what was sent.
std::optional<std::string> round_trip(const asio::ip::tcp::endpoint& at, std::string_view bytes,
                                      std::chrono::milliseconds limit) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect(at, ec);
    if (ec) {
        return std::nullopt;
    }
    // Small writes then leave at once instead of waiting to be coalesced.
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::write(s, asio::buffer(bytes), ec);
    if (ec) {
        return std::nullopt;
    }
    std::string got;
    // One deadline covers the whole read, not each chunk.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < bytes.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{s.native_handle(), POLLIN, 0};
        // The poll timeout is the time left; poll returns 0 on timeout and a negative value on
        // error, and both end the round trip.
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) {
            return std::nullopt;
        }
        got.append(chunk, n);
    }
    return got;
}

}  // namespace test_support
