#pragma once
// The connection state from what libnice reports and from how long the peer has been silent.
//
// libnice tells when checks succeed or fail and, with consent freshness, when the peer stopped
// answering its consent checks (it then fails the component, about five to ten seconds after the
// peer vanished). The agent also sends consent checks of its own on a quiet pair and watches how
// long the peer has been silent once one of them went unanswered. Either kind of silence counts;
// consent loss means the peer has already been gone for at least the disconnected timeout.
#include <chrono>
#include <optional>

#include "platform/rtc/ice/types.hpp"

namespace platform::rtc::ice {

enum class LinkPhase {
    Idle,          // gathering or waiting for the peer's candidates
    Checking,      // connectivity checks under way
    Connected,     // a working pair, checks still going on
    Completed,     // nomination done
    ChecksFailed,  // no pair ever worked
    ConsentLost,   // a pair worked, then the peer stopped answering consent checks
};

struct LinkView {
    LinkPhase phase = LinkPhase::Idle;
    // How long nothing came from the peer (neither packets nor answers to consent checks), counted
    // only once a check went unanswered.
    std::chrono::nanoseconds silent_for{0};
    // How long ago libnice declared consent lost.
    std::optional<std::chrono::nanoseconds> consent_lost_for;
};

ConnectionState derive_connection_state(const LinkView& view, const IceSettings& settings);

}  // namespace platform::rtc::ice
