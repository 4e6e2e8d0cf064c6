#pragma once
// libnice's signals and receive callback, run on the GLib loop thread (or on the thread that
// called into libnice). Each copies what it needs and posts it through the Bridge.
#include <nice/agent.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/rtc/ice/agent_core.hpp"

namespace platform::rtc::ice {

void connect_signals(NiceAgent* agent, Bridge* bridge);
// The source that hands received packets on, attached to `loop` (dropped by teardown).
void attach_flush(GlibLoop& loop, Bridge* bridge);
void attach_receive(NiceAgent* agent, guint stream, GlibLoop& loop, Bridge* bridge);

CandidateInfo describe_candidate(const NiceCandidate& candidate);

// The teardown barrier, run on the loop thread: drops the signal handlers and points the
// receive callbacks of `streams` elsewhere (after which libnice never touches `bridge` again),
// then closes the agent (releasing its TURN allocations), frees it, gives the loop back and
// runs `released` there.
void teardown(GlibLoop& loop, NiceAgent* agent, std::shared_ptr<Bridge> bridge,
              std::vector<guint> streams, std::function<void()> released);

}  // namespace platform::rtc::ice
