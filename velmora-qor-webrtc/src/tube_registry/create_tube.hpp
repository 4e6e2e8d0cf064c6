#pragma once
// One CreateTube command: a further channel on a tube that exists (when the caller proves it
// holds one of its callback tokens), or a new tube end to end, answered with its base64 offer or
// answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/tube_registry/actor.hpp"

namespace velmora_qor_webrtc {

// The result map, or the error text the caller of create_tube receives. A new tube is published
// on `context.registered` as soon as it is in the maps.
platform::async::Task<CreateTubeOutcome> handle_create_tube(CreationContext context,
                                                            CreateTubeRequest request);

// The peer's offer as SDP text: standard, padded base64 of UTF-8.
tl::expected<std::string, std::string> decode_initial_offer(std::string_view base64);

// A video track is negotiated only for a tessel-rendered graphical session whose offer carries
// video.
bool creation_video_enabled(const ProtocolSettings& settings,
                            const std::optional<std::string>& decoded_offer);

// The address reported for a listener on `port`: the host of "local_listen_addr" (IPv6 kept in
// brackets), else 127.0.0.1.
std::string creation_listen_address(const ProtocolSettings& settings, uint16_t port);

// Whether `offered` equals one of `tokens`; empty tokens never match, so a tube whose channels
// carry no token admits nobody.
bool callback_token_matches(const std::vector<std::string>& tokens, std::string_view offered);

}  // namespace velmora_qor_webrtc
