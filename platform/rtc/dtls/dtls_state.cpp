/*
 * Maps each transport state and handshake role to its lowercase name, for logs and error messages.
 */
#include "platform/rtc/dtls/dtls_state.hpp"

namespace platform::rtc::dtls {

std::string_view to_string(DtlsState state) {
    switch (state) {
        case DtlsState::New:
            return "new";
        case DtlsState::Connecting:
            return "connecting";
        case DtlsState::Connected:
            return "connected";
        case DtlsState::Closed:
            return "closed";
        case DtlsState::Failed:
            return "failed";
    }
    // Reached only for a value outside the five enumerators, such as one cast from an integer.
    return "unknown";
}

std::string_view to_string(DtlsRole role) {
    return role == DtlsRole::Client ? "client" : "server";
}

}  // namespace platform::rtc::dtls
