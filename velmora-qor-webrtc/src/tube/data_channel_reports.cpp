// The open and close of a tube's data channel, as the router hears of them. The open also makes
// the tube Ready, unless the tube is already on its way out.
#include "velmora-qor-webrtc/src/tube/data_channel_reports.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"
#include "velmora-qor-webrtc/src/router_helpers/operations.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

using platform::async::Duration;
using platform::async::Task;

namespace {

// Passed to wait_for_channel_open below; when the channel has not opened within this minute, the
// wait ends with false and the open task stops without marking the tube Ready or reporting
// anything.
constexpr Duration kReportsOpenWait = Duration::from_secs(60);

// What a report needs of the tube. The close handler keeps only this, not the tube: the stack's
// data channel keeps its handler, and the tube keeps the data channel.
struct ReportsTubeFacts {
    std::string tube_id;
    std::string conversation;
    // A server-mode tube sends neither report: reports_send checks this first and returns success
    // before the test marker is looked at or the router is called.
    bool server_mode = false;
};

// Copies out the only three facts a report reads; the conversation text is copied into an owned
// string, so the facts stay valid after the tube is gone.
ReportsTubeFacts reports_facts_of(const Tube& tube) {
    return {tube.id, std::string(tube.conversation_text()), tube.is_server_mode};
}

// The tube's own reports are skipped for the test marker followed by an underscore; the marker
// alone is left to the router client's own test-mode check.
bool reports_test_prefix(const std::string& vlt_config) {
    // All three checks must hold. With marker M, "M_x" is skipped; "M" alone fails the size check,
    // which also keeps the index in range, and "Mx" fails the underscore check, so both are
    // posted.
    return vlt_config.size() > kTestModeMarker.size() && vlt_config.starts_with(kTestModeMarker) &&
           vlt_config[kTestModeMarker.size()] == '_';
}

// The two reports differ only in their state, the "terminated" flag and how a router error is
// handed back: the open wraps it, the close passes its text on as it is.
struct ReportsKind {
    const char* word;  // "open" or "close"
    // Sent as the report's terminated value: none for an open, true for a close.
    std::optional<bool> terminated;
    // True wraps the router error in a "Failed to send connection ... callback" sentence; false
    // returns the router's text unchanged.
    bool wrap_error;
};
constexpr ReportsKind kReportsOpen{"open", std::nullopt, true};
constexpr ReportsKind kReportsClose{"close", true, false};

// Both reports go through here, checked in order: server mode, then the test prefix, then the
// post. Each skip counts as success. For an open whose post fails with text E, the caller gets
// "Failed to send connection open callback: E"; for a close it gets E alone.
Task<tl::expected<void, std::string>> reports_send(ReportsTubeFacts facts, ReportsKind kind,
                                                   std::string vlt_config,
                                                   std::string callback_token,
                                                   std::string client_version) {
    if (facts.server_mode) {
        co_return tl::expected<void, std::string>{};
    }
    if (reports_test_prefix(vlt_config)) {
        VQ_DEBUG(kTubeTarget,
                 "TEST MODE: Skipping report_connection_{} for vlt_config: {} (tube_id: {}, "
                 "conversation_id: {})",
                 kind.word, vlt_config, facts.tube_id, facts.conversation);
        co_return tl::expected<void, std::string>{};
    }
    VQ_DEBUG(kTubeTarget,
             "Sending connection {} callback to router (tube_id: {}, conversation_id: {})",
             kind.word, facts.tube_id, facts.conversation);
    // The router event is "connection_" followed by the word, so "connection_open" or
    // "connection_close". The callback token is sent as a JSON value.
    auto posting = post_connection_state(
        std::move(vlt_config), fmt::format("connection_{}", kind.word),
        Json(std::move(callback_token)), kind.terminated, std::move(client_version), std::nullopt,
        std::nullopt, std::nullopt, std::nullopt);
    auto posted = co_await std::move(posting);
    if (!posted) {
        VQ_ERROR(kTubeTarget,
                 "Error sending connection {} callback: {} (tube_id: {}, conversation_id: {})",
                 kind.word, posted.error().display(), facts.tube_id, facts.conversation);
        if (kind.wrap_error) {
            co_return tl::make_unexpected(fmt::format("Failed to send connection {} callback: {}",
                                                      kind.word, posted.error().display()));
        }
        co_return tl::make_unexpected(posted.error().display());
    }
    VQ_DEBUG(kTubeTarget,
             "Connection {} callback sent successfully (tube_id: {}, conversation_id: {})",
             kind.word, facts.tube_id, facts.conversation);
    co_return tl::expected<void, std::string>{};
}

// Ready, unless the tube has failed, is closing or is gone: a late open must not bring a tube
// back that is on its way out. False when the status stays.
Task<bool> reports_mark_ready(std::shared_ptr<Tube> tube, std::string label) {
    // The write lock is held across both the check and the set, so the status cannot turn terminal
    // between reading it and writing Ready.
    auto guard = co_await tube->status->lock.write();
    const TubeStatus now = tube->status->value;
    if (is_terminal(now)) {
        VQ_DEBUG(kTubeTarget,
                 "Data channel '{}' opened, but tube status is {} - not setting Ready (tube_id: "
                 "{}, conversation_id: {})",
                 label, tube_status_name(now), tube->id, tube->conversation_text());
        co_return false;
    }
    VQ_INFO(kTubeTarget,
            "Data channel '{}' opened, setting tube status to Ready (tube_id: {}, conversation_id: "
            "{})",
            label, tube->id, tube->conversation_text());
    tube->status->value = TubeStatus::Ready;
    co_return true;
}

// Waits for the open, marks the tube Ready, then reports the open, in that order. A wait error
// (closed during cleanup) is logged at debug level and a false wait at warn level; both stop
// before Ready. When the status is terminal, nothing is reported. A failed report is only logged.
Task<void> reports_open_task(std::shared_ptr<Tube> tube, WebRtcDataChannel data_channel,
                             std::string label, std::string vlt_config, std::string callback_token,
                             std::string client_version) {
    const auto conversation = tube->conversation_text();
    VQ_DEBUG(kTubeTarget,
             "[SETUP_DATA_CHANNEL_HANDLERS] Task started - waiting for channel open (tube_id: {}, "
             "conversation_id: {}, label: {})",
             tube->id, conversation, label);
    auto waiting = data_channel.wait_for_channel_open(kReportsOpenWait);
    auto opened = co_await std::move(waiting);
    if (!opened) {
        VQ_DEBUG(kTubeTarget,
                 "Data channel '{}' closed before opening (expected during cleanup): {} (tube_id: "
                 "{}, conversation_id: {})",
                 label, opened.error(), tube->id, conversation);
        co_return;
    }
    // The wait succeeded but the channel did not open, because it closed or timed out.
    if (!*opened) {
        VQ_WARN(kTubeTarget,
                "Data channel '{}' did not open (closed or timed out) (tube_id: {}, "
                "conversation_id: {})",
                label, tube->id, conversation);
        co_return;
    }
    auto marking = reports_mark_ready(tube, label);
    if (!co_await std::move(marking)) {
        co_return;
    }
    VQ_INFO(kTubeTarget,
            "Tube status changed to Ready (tube_id: {}, conversation_id: {}, label: {})", tube->id,
            conversation, label);
    // The facts are read only now, after the wait, so the report uses the tube's fields as they
    // are at that point.
    auto reporting = reports_send(reports_facts_of(*tube), kReportsOpen, std::move(vlt_config),
                                  std::move(callback_token), std::move(client_version));
    auto reported = co_await std::move(reporting);
    if (!reported) {
        VQ_ERROR(kTubeTarget,
                 "Failed to report connection open: {} (tube_id: {}, conversation_id: {})",
                 reported.error(), tube->id, conversation);
    }
}

// Reports the open task's end to the tube's close sequence, however it ended.
Task<void> reports_open_watcher(platform::async::TaskHandle<void> task,
                                platform::async::UnboundedSender<std::monostate> report_tx,
                                ReportsTubeFacts facts, std::string label) {
    // An error from join means the open task panicked or was cancelled. Either way, the watcher
    // still sends its report below.
    auto joining = task.join();
    auto outcome = co_await std::move(joining);
    if (!outcome) {
        VQ_ERROR(kTubeTarget,
                 "[SETUP_DATA_CHANNEL_HANDLERS] Task PANICKED or was cancelled: {} (tube_id: {}, "
                 "conversation_id: {}, label: {})",
                 platform::async::describe(outcome.error()), facts.tube_id, facts.conversation,
                 label);
    } else if (verbose_enabled()) {
        VQ_DEBUG(kTubeTarget,
                 "[SETUP_DATA_CHANNEL_HANDLERS] Task completed normally (tube_id: {}, "
                 "conversation_id: {}, label: {})",
                 facts.tube_id, facts.conversation, label);
    }
    // A closed queue means the close sequence stopped counting: nothing to tell.
    (void)report_tx.send(std::monostate{});
}

// Runs from the close handler. It holds only the copied facts and strings, so a close that comes
// after the tube is gone can still be reported.
Task<void> reports_on_close(ReportsTubeFacts facts, std::string label, std::string vlt_config,
                            std::string callback_token, std::string client_version) {
    VQ_INFO(kTubeTarget, "Data channel '{}' closed (tube_id: {}, conversation_id: {})", label,
            facts.tube_id, facts.conversation);
    auto reporting = reports_send(facts, kReportsClose, std::move(vlt_config),
                                  std::move(callback_token), std::move(client_version));
    auto reported = co_await std::move(reporting);
    if (!reported) {
        VQ_ERROR(kTubeTarget,
                 "Failed to report connection close: {} (tube_id: {}, conversation_id: {})",
                 reported.error(), facts.tube_id, facts.conversation);
    }
}

}  // namespace

// Copies the facts and the runtime handle before anything is spawned: the close handler captures
// those and the strings, never the tube itself. The open task and its watcher run on the tube's
// runtime, and this function returns at once.
void setup_data_channel_handlers(std::shared_ptr<Tube> tube, WebRtcDataChannel data_channel,
                                 std::string label, std::string vlt_config,
                                 std::string callback_token, std::string client_version) {
    const ReportsTubeFacts facts = reports_facts_of(*tube);
    const RuntimeHandle runtime = tube->runtime;
    // The strings are passed as copies, not moved, because the close handler below captures them
    // too.
    auto open_task = runtime->spawn(
        reports_open_task(tube, data_channel, label, vlt_config, callback_token, client_version));
    // The watcher takes the open task's handle and, when the task ends, sends one message on the
    // tube's task_report_tx.
    runtime->spawn(reports_open_watcher(std::move(open_task), tube->task_report_tx, facts, label));
    data_channel.data_channel()->on_close([runtime, facts, label, vlt_config, callback_token,
                                           client_version] {
        // Each close spawns its own report task on the captured runtime.
        runtime->spawn(reports_on_close(facts, label, vlt_config, callback_token, client_version));
    });
}

// Reports an open straight away. It neither waits for the channel nor changes the tube's status,
// and it still skips for server mode or the test marker.
Task<tl::expected<void, std::string>> report_connection_open(std::shared_ptr<Tube> tube,
                                                             std::string vlt_config,
                                                             std::string callback_token,
                                                             std::string client_version) {
    auto reporting = reports_send(reports_facts_of(*tube), kReportsOpen, std::move(vlt_config),
                                  std::move(callback_token), std::move(client_version));
    co_return co_await std::move(reporting);
}

// Reports a close straight away with terminated set to true. A router error comes back as its
// plain text.
Task<tl::expected<void, std::string>> report_connection_close(std::shared_ptr<Tube> tube,
                                                              std::string vlt_config,
                                                              std::string callback_token,
                                                              std::string client_version) {
    auto reporting = reports_send(reports_facts_of(*tube), kReportsClose, std::move(vlt_config),
                                  std::move(callback_token), std::move(client_version));
    co_return co_await std::move(reporting);
}

}  // namespace velmora_qor_webrtc
