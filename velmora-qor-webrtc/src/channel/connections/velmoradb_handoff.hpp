#pragma once
// The hand-off of a database-access session's credentials to the service's staging endpoint, so
// that the URL guacd opens carries a short-lived token instead of the credentials themselves.
#include <map>
#include <string>
#include <string_view>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/channel/shared_state.hpp"

namespace velmora_qor_webrtc::channel {

class Channel;

// Whether the staging address may carry credentials: HTTPS, or plain HTTP to a loopback address.
bool handoff_destination_allowed(std::string_view staging_url);

// Replaces the "url" parameter by its hand-off form when the service stages the credentials;
// leaves it in every other case. Never holds the lock across the request, which is bounded by
// 5 s.
platform::async::Task<void> stage_velmoradb_handoff(
    AsyncShared<std::map<std::string, std::string>>& params, std::string_view channel_id,
    std::string_view conversation_id);
platform::async::Task<void> stage_channel_velmoradb_handoff(Channel& channel);

}  // namespace velmora_qor_webrtc::channel
