#pragma once
// What Python asks of a conversation's channel: close it, and open or close one connection on the
// peer's side of it. Each body answers nothing on success or the error text Python raises.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace velmora_qor_webrtc {

// A reason code from Python: 0 to 23 keep their reason (3 is Unknown), anything above is Unknown;
// no code is `when_absent`.
CloseConnectionReason close_reason_from_python(std::optional<uint16_t> code,
                                               CloseConnectionReason when_absent);

// The name itself when the map holds it; "control" when the name is the fallback name (the
// tube's conversation id, else its id) and the map holds a "control" channel; otherwise none.
std::optional<std::string> resolve_channel_name(
    const std::map<std::string, WebRtcDataChannel>& data_channels, const std::string& name,
    const std::string& fallback_name);

// How a body finds the tube of a conversation; none when there is none.
using ConversationTubeLookup = std::function<TubePtr(std::string_view conversation_id)>;

// The word, naming the module's native layer, in front of the errors of close_connection and
// close_tube.
inline constexpr const char* kNativeLayerPrefix = "Native: ";

// Stores the reason, asks the peer to close the channel's control connection and stops the
// local channel. No reason: Unknown.
platform::async::Task<tl::expected<void, std::string>> close_connection_in(
    ConversationTubeLookup lookup, std::string connection_id, std::optional<uint16_t> reason);
// Asks the peer to open connection `conn_no`, with the ConnectAs block when one is given.
platform::async::Task<tl::expected<void, std::string>> open_handler_connection_in(
    ConversationTubeLookup lookup, std::string conversation_id, uint32_t conn_no,
    std::optional<std::vector<uint8_t>> connect_as_payload);
// Asks the peer to close connection `conn_no`. No reason: Normal.
platform::async::Task<tl::expected<void, std::string>> close_handler_connection_in(
    ConversationTubeLookup lookup, std::string conversation_id, uint32_t conn_no,
    std::optional<uint16_t> reason);

// The bodies behind the Python methods: the tube comes from the process-wide registry.
inline TubePtr registry_tube_for_conversation(std::string_view conversation_id) {
    return TubeRegistry::instance().get_by_conversation_id(conversation_id);
}
inline platform::async::Task<tl::expected<void, std::string>> close_connection(
    std::string connection_id, std::optional<uint16_t> reason) {
    return close_connection_in(&registry_tube_for_conversation, std::move(connection_id), reason);
}
inline platform::async::Task<tl::expected<void, std::string>> open_handler_connection(
    std::string conversation_id, uint32_t conn_no,
    std::optional<std::vector<uint8_t>> connect_as_payload) {
    return open_handler_connection_in(&registry_tube_for_conversation, std::move(conversation_id),
                                      conn_no, std::move(connect_as_payload));
}
inline platform::async::Task<tl::expected<void, std::string>> close_handler_connection(
    std::string conversation_id, uint32_t conn_no, std::optional<uint16_t> reason) {
    return close_handler_connection_in(&registry_tube_for_conversation, std::move(conversation_id),
                                       conn_no, reason);
}

}  // namespace velmora_qor_webrtc
