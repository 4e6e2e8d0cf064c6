#pragma once
// ICE server URLs as the configuration names them (RFC 7064 and 7065 forms).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtc/ice/types.hpp"

namespace platform::rtc::ice {

enum class ServerKind { Stun, Turn };
// How the agent reaches a TURN server; STUN is always UDP.
enum class ServerTransport { Udp, Tcp, Tls };

struct ServerUrl {
    ServerKind kind = ServerKind::Stun;
    ServerTransport transport = ServerTransport::Udp;
    std::string host;  // without brackets for IPv6 literals
    uint16_t port = 0;
    std::string text;  // as configured, for messages
};

Result<ServerUrl> parse_server_url(std::string_view url);

// A server URL with the credentials of its entry.
struct ServerEntry {
    ServerUrl url;
    std::string username;
    std::string credential;
};

// Every URL of every entry, checked; TURN URLs need a username and a credential.
Result<std::vector<ServerEntry>> parse_servers(const std::vector<IceServer>& servers);

}  // namespace platform::rtc::ice
