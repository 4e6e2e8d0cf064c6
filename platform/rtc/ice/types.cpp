/*
 * Maps the ICE enums to the lower-case names they are reported under. Each switch covers every
 * enumerator. A value outside them, such as one cast from an integer, falls through to the first
 * enumerator's name.
 */
#include "platform/rtc/ice/types.hpp"

namespace platform::rtc::ice {

std::string_view name(GatheringState s) {
    switch (s) {
        case GatheringState::New:
            return "new";
        case GatheringState::Gathering:
            return "gathering";
        case GatheringState::Complete:
            return "complete";
    }
    // Reached only by a value outside the enumerators.
    return "new";
}

std::string_view name(ConnectionState s) {
    switch (s) {
        case ConnectionState::New:
            return "new";
        case ConnectionState::Checking:
            return "checking";
        case ConnectionState::Connected:
            return "connected";
        case ConnectionState::Completed:
            return "completed";
        case ConnectionState::Disconnected:
            return "disconnected";
        case ConnectionState::Failed:
            return "failed";
        case ConnectionState::Closed:
            return "closed";
    }
    // Reached only by a value outside the enumerators.
    return "new";
}

std::string_view name(CandidateType t) {
    switch (t) {
        case CandidateType::Host:
            return "host";
        case CandidateType::ServerReflexive:
            return "srflx";
        case CandidateType::PeerReflexive:
            return "prflx";
        case CandidateType::Relay:
            return "relay";
    }
    // Reached only by a value outside the enumerators.
    return "host";
}

}  // namespace platform::rtc::ice
