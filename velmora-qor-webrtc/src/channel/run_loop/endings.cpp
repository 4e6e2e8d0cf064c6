// How a channel's run loop ends: a corrupt stream, the loss of the primary Guacd data
// connection (reported by its task, or found among the reports once the data channel is gone),
// and the ordinary end with its summary and clean-up.
#include <string>

#include "platform/log/log.hpp"
#include "tessel-protocol/src/writers.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/run_loop/steps.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc::channel::run_loop {

namespace {

using platform::async::Duration;
using platform::async::Task;

// Gives the exit reports of connections that ended with the data channel time to arrive.
constexpr auto kDeferredReportsGrace = Duration::from_millis(50);
// The same text goes with the close of the failed data connection and with the close of the
// control connection.
constexpr const char* kCriticalClosureMessage = "Critical upstream closure";

// Yields the stored reason, or `fallback` when none has been stored. The lock lasts only for the
// read.
Task<CloseConnectionReason> stored_reason_or(const Channel& channel,
                                             CloseConnectionReason fallback) {
    auto reason = co_await channel.close_state.reason.lock();
    co_return reason->value_or(fallback);
}

// True only when the stored primary value equals `conn_no`.
Task<bool> is_primary_guacd_conn(const Channel& channel, uint32_t conn_no) {
    auto primary = co_await channel.guacd.primary_conn.lock();
    co_return *primary == conn_no;
}

// False when the connection is gone or its backend no longer reads its queue.
bool queue_to_backend(const Channel& channel, uint32_t conn_no, BackendMessage message) {
    // Stays false when `update` finds no entry for `conn_no`, because the callback then never
    // runs.
    bool queued = false;
    channel.connections.update(
        conn_no, [&](Conn& conn) { queued = conn.data_tx.send(std::move(message)).has_value(); });
    return queued;
}

// An absent connection counts as closed, since `open` keeps its false start.
bool backend_queue_open(const Channel& channel, uint32_t conn_no) {
    bool open = false;
    channel.connections.update(conn_no, [&](Conn& conn) { open = !conn.data_tx.is_closed(); });
    return open;
}

// The first queued report that names the primary Guacd data connection, if any.
Task<std::optional<uint32_t>> find_deferred_critical_report(Channel& channel,
                                                            ExitReceiver& exit_reports) {
    // Outside Guacd mode no report can be critical: reports are drained and logged, and the
    // function yields nullopt.
    const bool guacd = channel.active_protocol == ActiveProtocol::Guacd;
    // `try_recv` does not wait. Reports after the first critical one stay queued for whoever reads
    // next.
    while (auto report = exit_reports.try_recv()) {
        const uint32_t conn_no = report->conn_no;
        // Stale reports are dropped without a log line.
        if (is_stale_exit_report(channel, *report)) {
            continue;
        }
        VQ_INFO(kChannelCoreTarget,
                "Processing deferred connection closure signal ({}, conn_no: {})",
                ChannelIds{channel.channel_id, channel.conversation_id}, conn_no);
        if (guacd && co_await is_primary_guacd_conn(channel, conn_no)) {
            VQ_WARN(kChannelCoreTarget,
                    "Critical Guacd data connection has closed (deferred processing). ({}, "
                    "conn_no: {})",
                    ChannelIds{channel.channel_id, channel.conversation_id}, conn_no);
            co_return conn_no;
        }
    }
    co_return std::nullopt;
}

}  // namespace

// A report without an identity is never stale. One with an identity is stale when the live
// connection's closing marker differs from it. A connection no longer in the map leaves `stale`
// false.
bool is_stale_exit_report(const Channel& channel, const ExitReport& report) {
    if (!report.identity) {
        return false;
    }
    bool stale = false;
    channel.connections.update(report.conn_no,
                               [&](Conn& conn) { stale = conn.closing != report.identity; });
    return stale;
}

bool is_critical_close_reason(CloseConnectionReason reason) {
    return is_critical(reason);
}

// ProtocolError overwrites any reason stored earlier. The summary and clean-up are not run here,
// only the error is returned.
Task<RunResult> end_on_fatal_parse_error(Channel& channel, const FrameError& error) {
    ChannelError failure = ChannelError::internal(error.text);
    VQ_ERROR(kChannelCoreTarget, "Fatal frame parse error, closing channel ({}, error: {})",
             ChannelIds{channel.channel_id, channel.conversation_id}, failure);
    // The tube reports the stored reason to Python; without it a corrupt stream would read as an
    // ordinary close.
    {
        auto reason = co_await channel.close_state.reason.lock();
        *reason = CloseConnectionReason::ProtocolError;
    }
    co_return tl::make_unexpected(std::move(failure));
}

// should_exit is set first, which also makes the data lane's take return 0, so no frame reaches
// the connection while it is being shut. The reason defaults to UpstreamClosed when none was
// stored.
Task<void> close_critical_connection(Channel& channel, uint32_t conn_no) {
    channel.close_state.should_exit->store(true);
    const CloseConnectionReason reason =
        co_await stored_reason_or(channel, CloseConnectionReason::UpstreamClosed);
    // The disconnect instruction goes only to a backend still reading its queue. The delay lets
    // the backend handle the disconnect before the EOF arrives. The results of both pushes are
    // ignored.
    if (backend_queue_open(channel, conn_no)) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Critical closure: Sending Guacamole disconnect then EOF ({}, conn_no: {})",
                 ChannelIds{channel.channel_id, channel.conversation_id}, conn_no);
        const tessel_protocol::OwnedInstruction disconnect{"disconnect", {}};
        queue_to_backend(channel, conn_no,
                         BackendMessage::data(tessel_protocol::instruction_to_bytes(disconnect)));
        co_await platform::async::sleep(disconnect_to_eof_delay());
        queue_to_backend(channel, conn_no, BackendMessage::eof());
    }
    // Shutdown is awaited only when this call actually removed the entry, so a connection already
    // taken elsewhere is not shut twice.
    if (std::optional<Conn> removed = channel.connections.remove(conn_no)) {
        co_await graceful_shutdown(*removed, channel.channel_id, conn_no);
        VQ_DEBUG(kChannelCoreTarget, "Removed failed connection {} from registry ({})", conn_no,
                 ChannelIds{channel.channel_id, channel.conversation_id});
    }
    VQ_INFO(kChannelCoreTarget,
            "Channel run loop exiting due to critical upstream closure ({}, reason: {})",
            ChannelIds{channel.channel_id, channel.conversation_id}, reason);
}

// Guacd backends are told to disconnect at once. The 50 ms wait then lets late exit reports
// arrive. With no critical report this yields nullopt and leaves the ending to the caller.
Task<std::optional<RunResult>> handle_data_channel_closed(Channel& channel,
                                                          ExitReceiver& exit_reports) {
    VQ_INFO(kChannelCoreTarget, "WebRTC data channel closed or sender dropped. ({})",
            ChannelIds{channel.channel_id, channel.conversation_id});
    if (channel.active_protocol == ActiveProtocol::Guacd) {
        channel.send_guacd_disconnect_immediate();
    }
    co_await platform::async::sleep(kDeferredReportsGrace);
    const std::optional<uint32_t> failed =
        co_await find_deferred_critical_report(channel, exit_reports);
    if (!failed) {
        co_return std::nullopt;
    }
    channel.close_state.should_exit->store(true);
    VQ_INFO(kChannelCoreTarget,
            "Closing failed data connection ({}) due to critical upstream closure. ({})", *failed,
            ChannelIds{channel.channel_id, channel.conversation_id});
    co_await channel.close_backend(*failed, CloseConnectionReason::UpstreamClosed,
                                   std::string(kCriticalClosureMessage));
    // The control connection is closed too, unless it was itself the one that failed.
    if (*failed != kControlConnNo) {
        VQ_INFO(kChannelCoreTarget,
                "Shutting down control connection (0) due to critical upstream closure. ({})",
                ChannelIds{channel.channel_id, channel.conversation_id});
        co_await channel.close_backend(kControlConnNo, CloseConnectionReason::UpstreamClosed,
                                       std::string(kCriticalClosureMessage));
    }
    // Same ending as end_of_run, except that the result here is always the critical-upstream
    // error.
    co_await channel.log_channel_close_summary();
    co_await channel.cleanup_connections();
    co_return RunResult(
        tl::make_unexpected(ChannelError::critical_upstream_closed(channel.channel_id)));
}

// The summary is logged before clean-up, so it lists the connections still open. The stored reason
// is read after clean-up. A critical reason yields an error; no reason, or a non-critical one,
// yields success.
Task<RunResult> end_of_run(Channel& channel) {
    co_await channel.log_channel_close_summary();
    co_await channel.cleanup_connections();
    std::optional<CloseConnectionReason> reason;
    {
        auto stored = co_await channel.close_state.reason.lock();
        reason = *stored;
    }
    if (reason && is_critical_close_reason(*reason)) {
        VQ_INFO(kChannelCoreTarget,
                "Channel run loop completed with critical error ({}, reason: {})",
                ChannelIds{channel.channel_id, channel.conversation_id}, *reason);
        co_return tl::make_unexpected(ChannelError::critical_upstream_closed(channel.channel_id));
    }
    co_return RunResult{};
}

}  // namespace velmora_qor_webrtc::channel::run_loop
