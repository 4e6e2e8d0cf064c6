/*
 * Maps a LinkView to a ConnectionState: the phase alone decides the states before any pair worked,
 * and once one has, the longer of the measured silence and the silence implied by consent loss is
 * held against the disconnected and failed timeouts.
 */
#include "platform/rtc/ice/link_state.hpp"

#include <algorithm>

namespace platform::rtc::ice {

ConnectionState derive_connection_state(const LinkView& view, const IceSettings& settings) {
    switch (view.phase) {
        case LinkPhase::Idle:
            return ConnectionState::New;
        case LinkPhase::Checking:
            return ConnectionState::Checking;
        case LinkPhase::ChecksFailed:
            return ConnectionState::Failed;
        case LinkPhase::Connected:
        case LinkPhase::Completed:
        case LinkPhase::ConsentLost:
            break;
    }
    std::chrono::nanoseconds silent = view.silent_for;
    if (view.consent_lost_for) {
        // With a 5 s disconnected timeout, consent lost 3 s ago counts as 8 s of silence, even if
        // silent_for is still zero.
        silent = std::max(silent, *view.consent_lost_for + settings.disconnected_timeout);
    }
    if (silent >= settings.failed_timeout) {
        return ConnectionState::Failed;
    }
    // Consent loss is Disconnected at once, before the silence adds up to failure.
    if (silent >= settings.disconnected_timeout || view.phase == LinkPhase::ConsentLost) {
        return ConnectionState::Disconnected;
    }
    return view.phase == LinkPhase::Completed ? ConnectionState::Completed
                                              : ConnectionState::Connected;
}

}  // namespace platform::rtc::ice
