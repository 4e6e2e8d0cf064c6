// Tube creation on both paths. The callback token is what authorises adding a channel to an
// existing tube, so it is compared but never written to a log.
#include "velmora-qor-webrtc/src/tube_registry/create_tube.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/tube/remote_signalling.hpp"
#include "velmora-qor-webrtc/src/tube_registry/ice_servers.hpp"
#include "velmora-qor-webrtc/src/tube_registry/sdp_adjustments.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;

namespace {

// 8,000,000 bits per second, that is 8 Mbit/s; add_tias_bandwidth writes it into an answer that
// has video enabled.
constexpr uint32_t kCreationVideoBitsPerSecond = 8000000;

// Returns a pointer into settings, or null when the key is absent; the pointer holds only while
// settings is unchanged.
const nlohmann::json* create_tube_setting(const ProtocolSettings& settings, const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

// Steps 4 to 6 of a reuse: failures are logged and do not fail the request.
Task<void> create_tube_add_channel(TubePtr tube, const CreateTubeRequest& request) {
    // An absent vlt_config is passed on as an empty string, to the data channel and to the logical
    // channel alike.
    const std::string vlt_config = request.vlt_config.value_or("");
    auto opening = tube->create_data_channel(request.conversation_id, vlt_config,
                                             request.callback_token, request.client_version);
    auto data_channel = co_await std::move(opening);
    // A failed data channel ends the added steps here, yet the caller still answers with the tube
    // id.
    if (!data_channel) {
        VQ_WARN(kTubeRegistryTarget,
                "Failed to create data channel on existing tube: {} (tube_id: {}, "
                "conversation_id: {})",
                data_channel.error(), tube->id, request.conversation_id);
        co_return;
    }
    // The handler is stored on the tube before the logical channel is made, and create_channel
    // receives it as well.
    if (request.python_handler_tx) {
        auto storing = tube->set_python_handler_tx(request.python_handler_tx);
        co_await std::move(storing);
    }
    auto creating = tube->create_channel(
        request.conversation_id, std::move(*data_channel), std::nullopt, request.settings,
        request.callback_token, vlt_config, request.client_version, request.python_handler_tx);
    auto created = co_await std::move(creating);
    if (created) {
        VQ_INFO(kTubeRegistryTarget,
                "Successfully created new channel on existing tube (tube_id: {}, conversation_id: "
                "{})",
                tube->id, request.conversation_id);
    } else {
        VQ_WARN(kTubeRegistryTarget,
                "Failed to create logical channel on existing tube: {} (tube_id: {}, "
                "conversation_id: {})",
                created.error(), tube->id, request.conversation_id);
    }
}

Task<CreateTubeOutcome> create_tube_reuse(CreationContext context, TubePtr tube,
                                          CreateTubeRequest request) {
    auto collecting = tube->get_callback_tokens();
    auto collected = co_await std::move(collecting);
    // The offered token must equal one of the tokens in collected.first. Otherwise the request
    // fails with Unauthorized, and the conversation is never mapped to the tube.
    if (!callback_token_matches(collected.first, request.callback_token)) {
        VQ_WARN(kTubeRegistryTarget,
                "CreateTube rejected: callback_token does not match any existing channel on tube "
                "(tube_id: {}, conversation_id: {})",
                tube->id, request.conversation_id);
        co_return tl::make_unexpected(
            fmt::format("Unauthorized: callback_token does not match tube {}", tube->id));
    }
    VQ_INFO(kTubeRegistryTarget,
            "Using existing tube for conversation (tube_id: {}, conversation_id: {})", tube->id,
            request.conversation_id);
    // The conversation is mapped before the channel is added, and it stays mapped if adding the
    // channel fails, because that failure is only logged.
    context.maps->conversations.insert(request.conversation_id, tube->id);
    auto adding = create_tube_add_channel(tube, request);
    co_await std::move(adding);
    // A reuse answers with the tube id alone, with neither offer nor answer.
    co_return CreateTubeResult{{"tube_id", tube->id}};
}

// Steps 7 and 8: the configuration and the peer connection with its handlers.
Task<tl::expected<void, std::string>> create_tube_peer_connection(
    const TubePtr& tube, const CreateTubeRequest& request,
    std::vector<platform::rtc::IceServer> servers, bool video_enabled) {
    auto configuration = build_rtc_configuration(std::move(servers), request.settings);
    // The peer connection needs the tube's signal sender. By this point the tube is already
    // registered and published, so this failure lets the actor close the tube.
    if (!tube->signal_sender) {
        co_return tl::make_unexpected(std::string("Tube missing signal_sender"));
    }
    auto connecting = tube->create_peer_connection(
        std::move(configuration), request.trickle_ice, turn_only_setting(request.settings),
        video_enabled, *tube->signal_sender, request.vlt_config.value_or(""),
        request.callback_token, request.client_version, request.settings);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        co_return tl::make_unexpected(
            fmt::format("Failed to create peer connection: {}", connected.error()));
    }
    co_return tl::expected<void, std::string>{};
}

// Step 9 of a server tube: its own data channel and logical channel; the listener's port.
Task<tl::expected<std::optional<uint16_t>, std::string>> create_tube_server_channel(
    const TubePtr& tube, const CreateTubeRequest& request) {
    VQ_DEBUG(kTubeRegistryTarget,
             "Server tube creating data channel locally (tube_id: {}, conversation_id: {})",
             tube->id, request.conversation_id);
    const std::string vlt_config = request.vlt_config.value_or("");
    auto opening = tube->create_data_channel(request.conversation_id, vlt_config,
                                             request.callback_token, request.client_version);
    auto data_channel = co_await std::move(opening);
    // Unlike on the reuse path, a failed data channel here fails the whole creation.
    if (!data_channel) {
        co_return tl::make_unexpected(std::move(data_channel.error()));
    }
    auto creating = tube->create_channel(
        request.conversation_id, std::move(*data_channel), std::nullopt, request.settings,
        request.callback_token, vlt_config, request.client_version, request.python_handler_tx);
    // The logical channel's result is the listener port, which may be empty.
    co_return co_await std::move(creating);
}

Task<tl::expected<std::string, std::string>> create_tube_offer(const TubePtr& tube) {
    // The true flag asks for an offer; the offer gets the version attribute appended and is
    // base64-encoded for the result.
    auto making = create_session_description(tube->peer_connection.load(), true);
    auto offer = co_await std::move(making);
    if (!offer) {
        co_return tl::make_unexpected(fmt::format("Failed to create offer: {}", offer.error()));
    }
    append_version_attribute(*offer);
    co_return platform::text::base64_encode(*offer);
}

Task<tl::expected<std::string, std::string>> create_tube_answer(const TubePtr& tube,
                                                                std::string offer,
                                                                bool video_enabled) {
    // The client's decoded offer is applied as the remote description before any answer is made
    // from it.
    auto applying = set_remote_description(tube, std::move(offer), false);
    auto applied = co_await std::move(applying);
    if (!applied) {
        co_return tl::make_unexpected(
            fmt::format("Failed to set remote description: {}", applied.error()));
    }
    auto making = create_session_description(tube->peer_connection.load(), false);
    auto answer = co_await std::move(making);
    if (!answer) {
        co_return tl::make_unexpected(fmt::format("Failed to create answer: {}", answer.error()));
    }
    append_version_attribute(*answer);
    // Rejected media sections get a mid. When video is enabled, the 8 Mbit/s TIAS bandwidth is
    // added too, and base64 encoding comes last.
    std::string adjusted = add_mid_to_rejected_media(*answer);
    if (video_enabled) {
        adjusted = add_tias_bandwidth(adjusted, kCreationVideoBitsPerSecond);
    }
    co_return platform::text::base64_encode(adjusted);
}

Task<CreateTubeOutcome> create_tube_new(CreationContext context, CreateTubeRequest request) {
    std::optional<std::string> offer;
    if (request.offer) {
        // A bad offer fails before any tube exists, so nothing is registered.
        auto decoded = decode_initial_offer(*request.offer);
        if (!decoded) {
            co_return tl::make_unexpected(std::move(decoded.error()));
        }
        offer = std::move(*decoded);
    }
    // An offer in the request makes a client tube that answers it; a request without one makes a
    // server tube that creates its own offer.
    const bool is_server_mode = !offer;
    const bool video_enabled = creation_video_enabled(request.settings, offer);
    // A request.tube_id that was given but not found in the maps is handed on to the new tube.
    auto tube = Tube::create(is_server_mode, request.conversation_id, request.signal_sender,
                             request.tube_id, request.capabilities);
    if (request.python_handler_tx) {
        auto storing = tube->set_python_handler_tx(request.python_handler_tx);
        co_await std::move(storing);
        VQ_DEBUG(kTubeRegistryTarget,
                 "Stored python_handler_tx on tube during creation (tube_id: {}, conversation_id: "
                 "{})",
                 tube->id, request.conversation_id);
    }
    auto listing = build_ice_servers(IceServerInputs{tube->id, request.conversation_id,
                                                     request.vrelay_server, request.vlt_config,
                                                     request.client_version, request.settings});
    auto servers = co_await std::move(listing);

    // Gathering the ICE servers comes first, so a slow gathering leaves nothing registered. From
    // here on the tube is in both maps and its id is published, so any later failure or time-out
    // lets the actor close and remove it.
    context.maps->tubes.insert(tube->id, tube);
    context.maps->conversations.insert(request.conversation_id, tube->id);
    context.registered->publish(tube->id);
    if (is_server_mode) {
        // This code only ever sets the registry-wide flag; it never clears it.
        context.server_mode->store(true);
    }

    auto connecting = create_tube_peer_connection(tube, request, std::move(servers), video_enabled);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        co_return tl::make_unexpected(std::move(connected.error()));
    }
    std::optional<uint16_t> listener_port;
    if (is_server_mode) {
        auto starting = create_tube_server_channel(tube, request);
        auto started = co_await std::move(starting);
        if (!started) {
            co_return tl::make_unexpected(std::move(started.error()));
        }
        listener_port = *started;
    } else {
        VQ_DEBUG(kTubeRegistryTarget,
                 "Client tube will receive data channel via on_data_channel (tube_id: {}, "
                 "conversation_id: {})",
                 tube->id, request.conversation_id);
    }

    CreateTubeResult result{{"tube_id", tube->id}};
    // The listen address goes into the result only when the logical channel reported a port.
    if (is_server_mode && listener_port) {
        auto address = creation_listen_address(request.settings, *listener_port);
        VQ_DEBUG(kTubeRegistryTarget,
                 "Server tube listening on: {} (tube_id: {}, conversation_id: {})", address,
                 tube->id, request.conversation_id);
        result.emplace("actual_local_listen_addr", std::move(address));
    }
    if (is_server_mode) {
        auto making = create_tube_offer(tube);
        auto made = co_await std::move(making);
        if (!made) {
            co_return tl::make_unexpected(std::move(made.error()));
        }
        result.emplace("offer", std::move(*made));
    } else {
        auto making = create_tube_answer(tube, std::move(*offer), video_enabled);
        auto made = co_await std::move(making);
        if (!made) {
            co_return tl::make_unexpected(std::move(made.error()));
        }
        result.emplace("answer", std::move(*made));
    }
    co_return result;
}

}  // namespace

// Gives one error for text that will not decode as base64, and another for decoded bytes that
// validate_utf8 flags.
tl::expected<std::string, std::string> decode_initial_offer(std::string_view base64) {
    auto [bytes, error] = platform::text::base64_decode(base64);
    if (error) {
        return tl::make_unexpected(std::string("Failed to decode initial_offer_sdp from base64"));
    }
    if (platform::text::validate_utf8(bytes)) {
        return tl::make_unexpected(
            std::string("Failed to convert decoded initial_offer_sdp to String"));
    }
    return std::move(bytes);
}

// Video needs all of the following: a decoded offer, guacd_params.use_tessel equal to the string
// "true", a conversationType of rdp, vnc, http or rbi, and "m=video" in the offer. For example,
// use_tessel given as the JSON boolean true yields false.
bool creation_video_enabled(const ProtocolSettings& settings,
                            const std::optional<std::string>& decoded_offer) {
    if (!decoded_offer) {
        return false;
    }
    const auto* params = create_tube_setting(settings, "guacd_params");
    if (!params || !params->is_object()) {
        return false;
    }
    auto tessel = params->find("use_tessel");
    if (tessel == params->end() || !tessel->is_string() ||
        tessel->get_ref<const std::string&>() != "true") {
        return false;
    }
    const auto* type = create_tube_setting(settings, "conversationType");
    if (!type || !type->is_string()) {
        return false;
    }
    const auto& name = type->get_ref<const std::string&>();
    if (name != "rdp" && name != "vnc" && name != "http" && name != "rbi") {
        return false;
    }
    return decoded_offer->find("m=video") != std::string::npos;
}

std::string creation_listen_address(const ProtocolSettings& settings, uint16_t port) {
    std::string host = "127.0.0.1";
    const auto* given = create_tube_setting(settings, "local_listen_addr");
    if (given && given->is_string()) {
        std::string_view text = given->get_ref<const std::string&>();
        if (text.starts_with("[")) {
            // An IPv6 host keeps its brackets, so that the port stays apart from it.
            auto close = text.find(']');
            host = std::string(close == std::string_view::npos ? text : text.substr(0, close + 1));
        } else if (text.find(':') != text.rfind(':')) {
            // A bare IPv6 address: no port can be told apart from it.
            host = fmt::format("[{}]", text);
        } else {
            host = std::string(text.substr(0, text.find(':')));
        }
    }
    return fmt::format("{}:{}", host, port);
}

bool callback_token_matches(const std::vector<std::string>& tokens, std::string_view offered) {
    bool matched = false;
    for (const auto& token : tokens) {
        // Empty tokens and tokens of a different length are skipped, so an empty offered token
        // matches nothing.
        if (token.empty() || token.size() != offered.size()) {
            continue;
        }
        // Every byte is compared, so the time taken tells nothing of how much of a token was
        // right.
        unsigned char diff = 0;
        for (size_t i = 0; i < token.size(); ++i) {
            diff |= static_cast<unsigned char>(token[i] ^ offered[i]);
        }
        // The loop never stops early, so every token is examined whether or not one has already
        // matched.
        matched |= diff == 0;
    }
    return matched;
}

Task<CreateTubeOutcome> handle_create_tube(CreationContext context, CreateTubeRequest request) {
    // A tube_id that names a registered tube takes the reuse path. An unknown or absent id creates
    // a new tube, and an unknown id becomes that new tube's id.
    if (request.tube_id) {
        if (auto existing = context.maps->get_by_tube_id(*request.tube_id)) {
            auto reusing =
                create_tube_reuse(std::move(context), std::move(existing), std::move(request));
            co_return co_await std::move(reusing);
        }
    }
    auto creating = create_tube_new(std::move(context), std::move(request));
    co_return co_await std::move(creating);
}

}  // namespace velmora_qor_webrtc
