/*
 * Builds and tears down a ChannelPair. start makes a peer fixture, joins two peers by one labelled
 * data channel, then starts the offerer's end (index 0) and then the answerer's (index 1),
 * returning the first failing step's error text. start_end builds a Channel from one side's
 * options, feeds its receive queue from an intake on the wrapped data channel, binds the local
 * server of a server-mode end that has a listen address, and spawns the run loop, keeping only
 * handles in a ChannelEnd. stop undoes this in a fixed order: signal every end, wait for each run
 * loop, release the receive slots and metrics registrations, close the peers, then drop the
 * wrapped channels, the ends and the fixture. The destructor calls stop, and a second call does
 * nothing.
 */
#include "velmora-qor-webrtc/tests/support/channel_pair.hpp"

#include <utility>

#include <fmt/format.h>

#include "velmora-qor-webrtc/src/channel/protocol.hpp"
#include "velmora-qor-webrtc/src/channel/server.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"
#include "velmora-qor-webrtc/tests/support/test_channel.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace test_support {

using namespace velmora_qor_webrtc;

namespace {

using platform::async::Duration;
using platform::bytes::Bytes;

// Bound on the wait for each data-channel end to open in connect_peers.
constexpr auto kOpenLimit = Duration::from_secs(10);

// Gives the value under key only when the key is present and holds a string; a missing key or a
// value of another type gives nullopt, and start_end then binds no local server.
std::optional<std::string> string_setting(const channel::ProtocolSettings& settings,
                                          const char* key) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.is_string()) {
        return std::nullopt;
    }
    return it->second.get<std::string>();
}

}  // namespace

tl::expected<std::unique_ptr<ChannelPair>, std::string> ChannelPair::start(
    ChannelPairOptions options) {
    // Built with new because the constructor is private, which make_unique cannot reach.
    std::unique_ptr<ChannelPair> pair(new ChannelPair());
    // The fixture owns the runtime that every later block_on and spawn uses.
    pair->fixture_ = std::make_unique<test_support::PeerFixture>(platform::rtc::SettingEngine{},
                                                                 options.workers);
    // The ends need the wrapped data channels made here, so the peers connect first; on any
    // failure the pair is dropped on return and its destructor stops whatever was built.
    if (auto connected = pair->connect_peers(options.label); !connected) {
        return tl::make_unexpected(connected.error());
    }
    if (auto started = pair->start_end(0, std::move(options.offerer)); !started) {
        return tl::make_unexpected(started.error());
    }
    if (auto started = pair->start_end(1, std::move(options.answerer)); !started) {
        return tl::make_unexpected(started.error());
    }
    return pair;
}

// The offerer's channel is created before the offer so that no renegotiation is needed; each end
// is wrapped as soon as it exists so that nothing the peer sends early is lost.
tl::expected<void, std::string> ChannelPair::connect_peers(const std::string& label) {
    // Each pointer refers into the fixture, which is why stop closes the peers before resetting
    // fixture_.
    peers_[0] = &fixture_->add();
    peers_[1] = &fixture_->add();
    auto mine = peers_[0]->create_channel(label);
    if (!mine) {
        return tl::make_unexpected("the offerer could not create the data channel");
    }
    wrapped_[0].emplace(WebRtcDataChannel::create(make_rtc_data_channel_port(mine), observers_[0]));
    if (!fixture_->connect(*peers_[0], *peers_[1], test_support::Signalling::AfterGathering)) {
        return tl::make_unexpected("the peer connections did not connect");
    }
    // The answerer's side is picked out by label alone.
    auto is_it = [&](const std::shared_ptr<platform::rtc::DataChannel>& ch) {
        return ch->label() == label;
    };
    // A false from wait_for ends start with this error.
    if (!peers_[1]->incoming->wait_for(is_it)) {
        return tl::make_unexpected("the answerer never saw the data channel");
    }
    // If several channels carry the label, each emplace replaces the one before, so the last one
    // in the snapshot is kept.
    for (auto& ch : peers_[1]->incoming->snapshot()) {
        if (is_it(ch)) {
            wrapped_[1].emplace(
                WebRtcDataChannel::create(make_rtc_data_channel_port(ch), observers_[1]));
        }
    }
    for (auto& wrapped : wrapped_) {
        // Fails when the wait itself fails or when it reports that the channel did not open within
        // kOpenLimit.
        auto open = fixture_->runtime->block_on(wrapped->wait_for_channel_open(kOpenLimit));
        if (!open || !*open) {
            return tl::make_unexpected("a data channel end did not open");
        }
    }
    return {};
}

tl::expected<void, std::string> ChannelPair::start_end(size_t index, ChannelSideOptions side) {
    // The end lives on the heap, so moving its pointer into ends_ leaves end->webrtc and
    // end->shutdown_notify, which make_test_channel is given, at the same address.
    std::unique_ptr<ChannelEnd> end(new ChannelEnd{
        .channel_id = side.channel_id,
        .webrtc = *wrapped_[index],
        .send_observer = observers_[index],
    });
    install_registry_holding_every_tube();
    // Registered under channel_id; stop unregisters the same id.
    metrics::METRICS_COLLECTOR().register_connection(side.channel_id, "tube-" + side.channel_id);

    // Read before the settings are moved into make_test_channel, after which the map cannot be
    // consulted.
    const std::optional<std::string> listen = string_setting(side.settings, "local_listen_addr");
    auto made = make_test_channel({
        .settings = std::move(side.settings),
        .channel_id = side.channel_id,
        .conversation_id = side.channel_id,
        .server_mode = side.server_mode,
        .capabilities = side.capabilities,
        .runtime = fixture_->runtime,
        .webrtc = end->webrtc,
        .shutdown_notify = end->shutdown_notify,
    });
    if (!made) {
        return tl::make_unexpected(
            fmt::format("Channel::create({}): {}", side.channel_id, made.error()));
    }
    // The sender and the shared handles are taken before ch is moved into its run loop.
    end->receive_slot = made->receive_queue_sender;
    std::unique_ptr<channel::Channel> ch = std::move(made->channel);
    end->should_exit = ch->close_state.should_exit;
    end->connections = ch->connections;

    start_channel_intake(end->webrtc,
                         ChannelIntake{side.channel_id, end->receive_slot, ch->buffer_pool, {}});
    if (side.server_mode && listen) {
        auto bound = fixture_->runtime->block_on(channel::start_server(*ch, *listen));
        if (!bound) {
            return tl::make_unexpected(
                fmt::format("start_server({}): {}", side.channel_id, bound.error()));
        }
        end->listening = *bound;
    }
    // The Channel's ownership passes to its run loop, spawned last so the server is already bound
    // when it starts.
    end->run = fixture_->runtime->spawn(channel::Channel::run(std::move(ch)));
    // Stored only on success; a failing end leaves ends_[index] null, which stop skips.
    ends_[index] = std::move(end);
    return {};
}

tl::expected<void, std::string> ChannelPair::stop(std::chrono::milliseconds limit) {
    // A second call returns success even when the first one reported failures.
    if (stopped_) {
        return {};
    }
    stopped_ = true;
    std::string failures;
    // Both ends are signalled before either is waited for, so both wind down together instead of
    // one waiting up to limit while the other still runs.
    for (auto& end : ends_) {
        if (end) {
            end->should_exit->store(true);
            end->shutdown_notify.notify_waiters();
        }
    }
    for (auto& end : ends_) {
        if (!end || !end->run.valid()) {
            continue;
        }
        // Three failures are told apart: no result within limit (the task is then aborted), a
        // panic, and a run loop that returned an error; each is appended with "; ".
        auto joined = end->run.wait_for(limit);
        if (!joined) {
            failures += fmt::format("{}: run loop did not end; ", end->channel_id);
            end->run.abort();
        } else if (!*joined) {
            failures += fmt::format("{}: run loop panicked: {}; ", end->channel_id,
                                    platform::async::describe(joined->error()));
        } else if (!**joined) {
            failures +=
                fmt::format("{}: run loop ended with {}; ", end->channel_id, (**joined).error());
        }
    }
    // The intake's handler holds the receive queue's sending end until the data channel goes.
    for (auto& end : ends_) {
        // Runs after the run loops are done, so no loop still receives or reports under this id.
        if (end) {
            end->receive_slot.clear();
            metrics::METRICS_COLLECTOR().unregister_connection(end->channel_id);
        }
    }
    for (auto* peer : peers_) {
        if (peer) {
            // Peers are closed before the wrapped channels and the ends are dropped.
            peer->close();
        }
    }
    wrapped_[0].reset();
    wrapped_[1].reset();
    // The ends hold data channels, whose last release still posts to the runtime.
    ends_[0].reset();
    ends_[1].reset();
    // The fixture, holding the runtime and the peers, goes last.
    fixture_.reset();
    if (!failures.empty()) {
        // Failures are reported only after the whole teardown, so a failing stop still frees
        // everything.
        return tl::make_unexpected(failures);
    }
    return {};
}

// The destructor drops stop's result; a test that wants the errors calls stop itself.
ChannelPair::~ChannelPair() {
    (void)stop();
}

}  // namespace test_support
