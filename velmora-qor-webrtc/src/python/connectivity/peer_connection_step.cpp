// Step 6: a real peer connection made as a tube's would be, with a data channel and an offer, so
// that gathering shows which of the relay's services answer. No peer ever answers it: it never
// connects, is no tube, and tells Python nothing.
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/async/time.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/analysis.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/steps.hpp"
#include "velmora-qor-webrtc/src/python/connectivity/summary.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/bounded_join.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/isolated_api.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/operations.hpp"

namespace velmora_qor_webrtc::python::connectivity {

namespace {

using nlohmann::json;
using platform::async::Duration;
using platform::async::Task;
using platform::rtc::PeerConnection;
using Clock = std::chrono::steady_clock;

// Gathering is watched for at most 10000 ms and its state is polled every 100 ms. A gathering that
// never completes is therefore checked about 100 times before the timeout in offer_and_gather ends
// the watch.
constexpr uint64_t kGatheringBoundMs = 10000;
constexpr Duration kGatheringPoll = Duration::from_millis(100);

std::string_view gathering_name(platform::rtc::IceGatheringState state) {
    switch (state) {
        case platform::rtc::IceGatheringState::New:
            return "New";
        case platform::rtc::IceGatheringState::Gathering:
            return "Gathering";
        case platform::rtc::IceGatheringState::Complete:
            return "Complete";
    }
    return "Complete";
}

// Gives the text for the final_connection_state detail; a value outside the six named states reads
// as Unspecified.
std::string_view connection_name(platform::rtc::PeerConnectionState state) {
    switch (state) {
        case platform::rtc::PeerConnectionState::New:
            return "New";
        case platform::rtc::PeerConnectionState::Connecting:
            return "Connecting";
        case platform::rtc::PeerConnectionState::Connected:
            return "Connected";
        case platform::rtc::PeerConnectionState::Disconnected:
            return "Disconnected";
        case platform::rtc::PeerConnectionState::Failed:
            return "Failed";
        case platform::rtc::PeerConnectionState::Closed:
            return "Closed";
    }
    return "Unspecified";
}

// The watch has no bound of its own: it loops until gathering reports Complete, logging each
// change it sees between polls, and relies on the caller's timeout to cancel it at a sleep. A
// state that changes and changes back within one 100 ms poll is never logged.
Task<void> watch_ice_gathering(std::shared_ptr<PeerConnection> pc) {
    auto seen = pc->ice_gathering_state();
    VQ_DEBUG(kConnectivityTarget, "Initial ICE gathering state: {}", gathering_name(seen));
    while (seen != platform::rtc::IceGatheringState::Complete) {
        co_await platform::async::sleep(kGatheringPoll);
        const auto now = pc->ice_gathering_state();
        if (now != seen) {
            VQ_DEBUG(kConnectivityTarget, "ICE gathering state changed: {} -> {}",
                     gathering_name(seen), gathering_name(now));
            seen = now;
        }
    }
    VQ_DEBUG(kConnectivityTarget, "ICE gathering completed");
}

// Reads a candidate count from the merged details. A missing key, a negative integer or any
// non-integer value gives 0, so -3 or 2.5 count as 0 while 7 counts as 7.
uint64_t count_of(const json& details, const char* key) {
    auto it = details.find(key);
    if (it == details.end()) {
        return 0;
    }
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>();
    }
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        return static_cast<uint64_t>(it->get<int64_t>());
    }
    return 0;
}

// Holds the result as it is built and is shared by reference between peer_connection_step and
// offer_and_gather. success starts true, so only a failure or the gathering verdict changes it,
// and details collects keys from every stage.
struct StepState {
    Clock::time_point start;
    bool success = true;
    std::string message;
    json details = json::object();
};

// Offer, local description, gathering and analysis; on a failure the record says which.
Task<void> offer_and_gather(std::shared_ptr<PeerConnection> pc, bool turn_checked, StepState& st) {
    // Each stage stops at its first failure, setting success false and its own error key, and the
    // later stages do not run. The caller still records the final states and closes the
    // connection.
    auto creating = pc->create_offer();
    auto offer = co_await std::move(creating);
    if (!offer) {
        st.success = false;
        st.message = fmt::format("Failed to create offer: {}", offer.error().message);
        st.details["create_offer_error"] = offer.error().message;
        co_return;
    }
    // Setting the local description is what starts candidate gathering, so the watch below begins
    // only once this has succeeded.
    auto setting = pc->set_local_description(std::move(*offer));
    auto set = co_await std::move(setting);
    if (!set) {
        st.success = false;
        st.message = fmt::format("Failed to set local description: {}", set.error().message);
        st.details["set_local_description_error"] = set.error().message;
        co_return;
    }
    VQ_DEBUG(kConnectivityTarget, "Set local description, starting ICE candidate gathering");
    st.details["offer_created"] = true;

    const auto gathering_start = Clock::now();
    auto watch = watch_ice_gathering(pc);
    // On a timeout the watch is cancelled and watched holds no value. The duration is recorded
    // either way, so a timed-out run shows roughly 10000.
    auto watched = co_await platform::async::timeout(Duration::from_millis(kGatheringBoundMs),
                                                     std::move(watch));
    const bool completed = watched.has_value();
    st.details["ice_gathering_duration_ms"] = elapsed_ms(gathering_start);
    if (completed) {
        VQ_DEBUG(kConnectivityTarget, "ICE gathering completed successfully");
        st.details["ice_gathering_completed"] = true;
    } else {
        VQ_WARN(kConnectivityTarget, "ICE gathering timed out after {}ms", kGatheringBoundMs);
        st.details["ice_gathering_completed"] = false;
        st.details["ice_gathering_timeout"] = true;
    }

    // The description is read after gathering so that its SDP carries the candidates gathered so
    // far; even after a timeout, whatever was collected is analysed.
    auto reading = pc->local_description();
    auto local = co_await std::move(reading);
    if (!local) {
        st.success = false;
        st.message = completed ? "ICE gathering completed but no local description available"
                               : "ICE gathering timed out and no local description available";
        co_return;
    }
    json analysis = analyze_ice_candidates(local->sdp, turn_checked);
    // Analysis keys are merged into details, replacing any earlier key of the same name.
    for (auto& [key, value] : analysis.items()) {
        st.details[key] = std::move(value);
    }
    // The counts come from the merged analysis keys. If the analysis omits them they read as 0,
    // and the verdict sees no candidates.
    auto verdict =
        gathering_verdict(completed, turn_checked, count_of(st.details, "total_candidates_count"),
                          count_of(st.details, "relay_candidates_count"));
    // The verdict replaces success and message outright, since every earlier stage passed to reach
    // this point.
    st.success = verdict.success;
    st.message = std::move(verdict.message);
}

// Its bool result is discarded by bounded_close; it gives the close a task with a value to join.
Task<bool> close_connection(std::shared_ptr<PeerConnection> pc) {
    auto closing = pc->close();
    co_await std::move(closing);
    co_return true;
}

// The close runs as a task of its own and is waited for at most the system's peer-connection
// close bound: a stack stuck on a busy context would never unwind a cancelled close. A failing
// or late close leaves the record as it is; a late one still finishes on its own.
Task<void> bounded_close(std::shared_ptr<PeerConnection> pc, RuntimeHandle runtime) {
    // Without a runtime from the environment, the one from get_runtime runs the close.
    if (!runtime) {
        runtime = get_runtime();
    }
    try {
        auto work = close_connection(std::move(pc));
        auto joining = join_within(runtime, peer_connection_close_timeout(), std::move(work),
                                   AtLimit::Abandon);
        (void)co_await std::move(joining);
    } catch (...) {
        // Cancellation of this step is rethrown so the caller unwinds; any other error from the
        // close is swallowed, so the record already built is still returned.
        if (platform::async::is_cancellation(std::current_exception())) {
            throw;
        }
    }
}

// Builds the record for a connection that was never created: it has no details block, and an error
// key beside the message.
json creation_failure(const StepState& st, const std::string& error, std::string message) {
    return json::object({{"duration_ms", elapsed_ms(st.start)},
                         {"error", error},
                         {"message", std::move(message)},
                         {"success", false}});
}

}  // namespace

GatheringVerdict gathering_verdict(bool completed, bool turn_checked, uint64_t total,
                                   uint64_t relay) {
    // A TURN server with credentials is judged by its relay candidates whether or not gathering
    // finished in time: host candidates alone say nothing about the relay.
    if (turn_checked) {
        // Traced cases: with TURN checked and 0 relays the step fails even if gathering completed.
        // With 2 relays and gathering completed it succeeds and names the 2 relays. With 2 relays
        // after a timeout it falls through to the timeout branch below and succeeds on its total
        // count.
        if (relay == 0) {
            return {false,
                    "TURN server configured but no relay candidates were gathered - TURN server "
                    "may not be working"};
        }
        if (completed) {
            return {true, fmt::format("WebRTC peer connection successful with {} TURN relay "
                                      "candidates gathered",
                                      relay)};
        }
    }
    // Without TURN, or with TURN and relays after a timeout, a timed-out gathering passes when any
    // candidate was collected; a total of 4 gives 'timed out but 4 candidates'.
    if (!completed) {
        if (total > 0) {
            return {true,
                    fmt::format("ICE gathering timed out but {} candidates were collected", total)};
        }
        return {false, "ICE gathering timed out with no candidates collected"};
    }
    if (total > 0) {
        return {true,
                fmt::format("WebRTC peer connection successful with {} ICE candidates gathered",
                            total)};
    }
    return {false, "No ICE candidates were gathered - network connectivity issues"};
}

Task<tl::expected<Json, std::string>> peer_connection_step(const TestInputs& inputs,
                                                           TurnFlags flags,
                                                           const TestEnvironment& environment) {
    VQ_INFO(kConnectivityTarget, "Step 6: Testing WebRTC peer connection creation");
    StepState st;
    st.start = Clock::now();
    platform::rtc::RtcConfiguration configuration;
    // In TURN-only mode no STUN server is added. Otherwise the relay's own name serves STUN on
    // port 3478 without credentials, so server r1 gives stun:r1:3478.
    if (!flags.turn_only) {
        configuration.ice_servers.push_back({{fmt::format("stun:{}:3478", inputs.server)}, "", ""});
    }
    bool turn_configured = false;
    // resolve_turn_credentials appends the TURN entry to the same server list. Its result also
    // decides whether the verdict judges relay candidates.
    if (flags.use_turn) {
        auto resolving = resolve_turn_credentials(inputs, environment.fetch_credentials,
                                                  configuration.ice_servers);
        turn_configured = co_await std::move(resolving);
        if (!turn_configured) {
            // The router was asked and gave nothing usable, and nothing was passed: without a
            // TURN server to judge there is no report worth returning.
            co_return tl::make_unexpected(std::string(kMissingTurnCredentials));
        }
    }
    // The Relay policy makes the connection gather only relay candidates, so in TURN-only mode
    // every candidate came through the TURN server.
    configuration.ice_transport_policy = flags.turn_only ? platform::rtc::IceTransportPolicy::Relay
                                                         : platform::rtc::IceTransportPolicy::All;
    // A separate API instance, under its own label and on the environment's runtime, builds the
    // connection.
    auto api = IsolatedWebRtcApi::create("connectivity-test", std::nullopt, environment.runtime);
    auto creating = api->new_peer_connection(std::move(configuration));
    auto created = co_await std::move(creating);
    if (!created) {
        const std::string error = created.error().message;
        co_return creation_failure(
            st, error, fmt::format("Failed to create WebRTC peer connection: {}", error));
    }
    std::shared_ptr<PeerConnection> pc = std::move(*created);
    // The data channel gives the offer something to negotiate; an offer with no channel or track
    // carries no media section and so gathers no candidates.
    auto opening = create_reliable_data_channel(pc, "test-connectivity");
    auto channel = co_await std::move(opening);
    // A channel failure fails the step without making an offer, yet the final states and the close
    // below still run.
    if (!channel) {
        st.success = false;
        st.message = fmt::format("Peer connection created but data channel failed: {}",
                                 channel.error().message);
        st.details["data_channel_created"] = false;
        st.details["data_channel_error"] = channel.error().message;
    } else {
        st.details["data_channel_created"] = true;
        auto gathering = offer_and_gather(pc, turn_configured, st);
        co_await std::move(gathering);
        // This handle to the channel is dropped before the final states are read and the
        // connection is closed.
        channel->reset();
    }
    // The final states are read on every path that created the connection, so a timed-out
    // gathering shows the state it had reached.
    st.details["final_ice_gathering_state"] = gathering_name(pc->ice_gathering_state());
    st.details["final_connection_state"] = connection_name(pc->connection_state());
    // The record is complete before the hook and the close run, so nothing they do or fail at
    // changes it, and duration_ms leaves out the close.
    json record = json::object({{"details", std::move(st.details)},
                                {"duration_ms", elapsed_ms(st.start)},
                                {"message", std::move(st.message)},
                                {"success", st.success}});
    // The optional hook sees the connection while it is still open.
    if (environment.before_close) {
        environment.before_close(*pc);
    }
    // pc is moved in, so after this the step itself holds no reference to the connection.
    auto closing = bounded_close(std::move(pc), environment.runtime);
    co_await std::move(closing);
    co_return record;
}

}  // namespace velmora_qor_webrtc::python::connectivity
