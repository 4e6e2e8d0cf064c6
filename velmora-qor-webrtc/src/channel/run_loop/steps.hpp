#pragma once
// The steps of a channel's run loop that have a file of their own: the warm-up, the handling of
// one frame, and the ways the loop ends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/async.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/error.hpp"
#include "velmora-qor-webrtc/src/tube_protocol.hpp"

namespace velmora_qor_webrtc::channel::run_loop {

inline constexpr const char* kFrameHandlingTarget = "velmora_qor_webrtc::channel::frame_handling";

using ExitReport = ConnectionExitReport;
using ExitReceiver = platform::async::Receiver<ExitReport>;
using RunResult = tl::expected<void, ChannelError>;

// Three pings over the control connection, each retried a few times; never fails.
platform::async::Task<void> send_warmup_pings(Channel& channel);

// A control frame to the control-message handler, a data frame to dispatch.
platform::async::Task<ChannelResult> handle_frame(Channel& channel, Frame frame);

// The stream can no longer be trusted: the channel ends at once, without the end-of-run steps.
platform::async::Task<RunResult> end_on_fatal_parse_error(Channel& channel,
                                                          const FrameError& error);

// The primary Guacd data connection `conn_no` has ended: disconnect, end of stream, removal.
platform::async::Task<void> close_critical_connection(Channel& channel, uint32_t conn_no);

// The receive queue has closed. A result when a queued exit report names the primary Guacd
// data connection; none when the ordinary end of run follows.
platform::async::Task<std::optional<RunResult>> handle_data_channel_closed(
    Channel& channel, ExitReceiver& exit_reports);

// The closing summary and the clean-up, then the result the close reason calls for.
platform::async::Task<RunResult> end_of_run(Channel& channel);

// True when the report comes from a connection that no longer holds its number: the peer reopened
// the number after the report was queued, and the new connection must not be ended by it.
bool is_stale_exit_report(const Channel& channel, const ExitReport& report);

// The lane that takes data frames from the arriving thread to the connections; none where the
// channel's connections are served by something other than their backend tasks.
std::shared_ptr<ReceiveLane> make_data_lane(const Channel& channel);

// True when the channel's stored close reason makes its end a failure for the tube.
bool is_critical_close_reason(CloseConnectionReason reason);

}  // namespace velmora_qor_webrtc::channel::run_loop
