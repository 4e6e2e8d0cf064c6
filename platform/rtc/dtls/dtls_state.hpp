#pragma once
// The transport's states as the W3C RTCDtlsTransport names them, and the handshake role.
#include <cstdint>
#include <string_view>

namespace platform::rtc::dtls {

enum class DtlsState : uint8_t { New, Connecting, Connected, Closed, Failed };

// "new", "connecting", "connected", "closed", "failed".
std::string_view to_string(DtlsState state);

// The side that sends the ClientHello is the client. In a negotiated session the answerer whose
// setup attribute is "active" takes that side, and the offerer ("actpass") becomes the server.
enum class DtlsRole : uint8_t { Client, Server };

std::string_view to_string(DtlsRole role);

}  // namespace platform::rtc::dtls
