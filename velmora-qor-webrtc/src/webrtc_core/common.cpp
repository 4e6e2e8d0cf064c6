/*
 * Implements the wrapper's shared millisecond clock, which counts from a steady-clock instant
 * fixed on first use. It also implements the lookups that turn the stack's state enums, and the
 * candidate-pair state strings from the statistics report, into the names its logs use.
 */
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"

#include <chrono>

namespace velmora_qor_webrtc {

uint64_t millis_since_base_instant() {
    // A function-local static, so the base is taken once, on the first call from any thread, and
    // that first call itself reads 0.
    static const auto base = std::chrono::steady_clock::now();
    auto now = std::chrono::steady_clock::now();
    // Guards the subtraction; a reading taken at the base instant is 0, the same value that
    // callers treat as nothing recorded.
    if (now <= base) {
        return 0;
    }
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - base).count());
}

double seconds_since_reading(uint64_t reading_ms) {
    uint64_t now = millis_since_base_instant();
    // A reading later than now gives 0 instead of wrapping the unsigned difference; e.g. reading
    // 2500 with now at 4000 gives (4000 - 2500) / 1000 = 1.5 seconds.
    if (reading_ms == 0 || now < reading_ms) {
        return 0.0;
    }
    return static_cast<double>(now - reading_ms) / 1000.0;
}

std::string_view signaling_state_name(platform::rtc::SignalingState state) {
    using S = platform::rtc::SignalingState;
    switch (state) {
        case S::Stable:
            return "Stable";
        case S::HaveLocalOffer:
            return "HaveLocalOffer";
        case S::HaveRemoteOffer:
            return "HaveRemoteOffer";
        case S::HaveLocalPranswer:
            return "HaveLocalPranswer";
        case S::HaveRemotePranswer:
            return "HaveRemotePranswer";
        case S::Closed:
            return "Closed";
    }
    // Reached only by a value outside the listed enumerators; the same fallback ends each lookup
    // below.
    return "Unspecified";
}

std::string_view gathering_state_name(platform::rtc::IceGatheringState state) {
    using S = platform::rtc::IceGatheringState;
    switch (state) {
        case S::New:
            return "New";
        case S::Gathering:
            return "Gathering";
        case S::Complete:
            return "Complete";
    }
    return "Unspecified";
}

std::string_view connection_state_name(platform::rtc::PeerConnectionState state) {
    using S = platform::rtc::PeerConnectionState;
    switch (state) {
        case S::New:
            return "New";
        case S::Connecting:
            return "Connecting";
        case S::Connected:
            return "Connected";
        case S::Disconnected:
            return "Disconnected";
        case S::Failed:
            return "Failed";
        case S::Closed:
            return "Closed";
    }
    return "Unspecified";
}

std::string_view ice_state_name(platform::rtc::IceConnectionState state) {
    using S = platform::rtc::IceConnectionState;
    switch (state) {
        case S::New:
            return "New";
        case S::Checking:
            return "Checking";
        case S::Connected:
            return "Connected";
        case S::Completed:
            return "Completed";
        case S::Disconnected:
            return "Disconnected";
        case S::Failed:
            return "Failed";
        case S::Closed:
            return "Closed";
    }
    return "Unspecified";
}

// Matches exact lowercase strings only; any other state string, or one that differs in case, is
// Unspecified.
std::string_view candidate_pair_state_name(std::string_view state) {
    if (state == "waiting") {
        return "Waiting";
    }
    if (state == "in-progress") {
        return "InProgress";
    }
    if (state == "failed") {
        return "Failed";
    }
    if (state == "succeeded") {
        return "Succeeded";
    }
    return "Unspecified";
}

}  // namespace velmora_qor_webrtc
