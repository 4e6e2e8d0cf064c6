// The peer's candidates: buffered while the stack has no remote description, handed to it at
// once afterwards, and the buffer emptied into it once the description is there.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"
#include "velmora-qor-webrtc/src/webrtc_core.hpp"

namespace velmora_qor_webrtc {

// Splits on any run of whitespace and drops empty pieces: "  a  b\t" gives ["a", "b"]. The views
// point into text, which must outlive them.
std::vector<std::string_view> candidate_tokens(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        if (i > start) {
            out.push_back(text.substr(start, i - start));
        }
    }
    return out;
}

namespace {

void log_remote_kind(const WebRtcPeerConnection& pc, uint64_t k, std::string_view candidate) {
    auto tokens = candidate_tokens(candidate);
    std::string_view type = "unknown";
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] == "typ") {
            type = tokens[i + 1];
            break;
        }
    }
    std::string_view family = "unknown";
    if (tokens.size() >= 5) {
        family = tokens[4].find(':') != std::string_view::npos ? "ipv6" : "ipv4";
    }
    VQ_INFO(kWebrtcCoreTarget,
            "Remote ICE candidate #{}: typ={} family={} (tube_id: {}, conversation_id: {})", k,
            type, family, pc.tube_id, conversation_or_dash(pc.conversation_id));
}

// Only the candidate text is set; every other field keeps its default.
platform::rtc::IceCandidateInit candidate_init(std::string text) {
    platform::rtc::IceCandidateInit init;
    init.candidate = std::move(text);
    return init;
}

// The count and the first-candidate stamp come from the shared counters. Only totals of 1 or 2
// warn: 0 and 3 or more do not.
void log_end_of_remote_candidates(const WebRtcPeerConnection& pc) {
    uint64_t n = pc.remote_candidate_count->load();
    double secs = seconds_since_reading(pc.first_remote_candidate_ms->load());
    auto conversation = conversation_or_dash(pc.conversation_id);
    if (verbose_enabled()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Remote ICE gathering complete (tube_id: {}, total_remote_candidates: {}, "
                 "duration: {:.1f}s, conversation_id: {})",
                 pc.tube_id, n, secs, conversation);
    }
    if (n == 1 || n == 2) {
        VQ_WARN(kWebrtcCoreTarget,
                "[LOW_CANDIDATE_COUNT] Remote peer sent only {} candidates - connection quality "
                "may be degraded (tube_id: {}, conversation_id: {})",
                n, pc.tube_id, conversation);
    }
}

platform::async::Task<tl::expected<void, std::string>> add_now(const WebRtcPeerConnection& pc,
                                                               std::string candidate) {
    auto conversation = conversation_or_dash(pc.conversation_id);
    // The load skips the exchange once a stamp is set, and compare_exchange lets exactly one
    // concurrent caller claim the first stamp and log the start.
    uint64_t zero = 0;
    if (pc.first_remote_candidate_ms->load() == 0 &&
        pc.first_remote_candidate_ms->compare_exchange_strong(zero, millis_since_base_instant())) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "Started receiving remote ICE candidates (tube_id: {}, conversation_id: {})",
                 pc.tube_id, conversation);
    }
    // fetch_add plus one gives this candidate a unique number starting at 1, and only number 1
    // starts the low-candidate watch. The count rises even if the stack then rejects the
    // candidate.
    uint64_t k = pc.remote_candidate_count->fetch_add(1) + 1;
    if (k == 1) {
        start_low_candidate_watch(pc);
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "Received remote ICE candidate #{} (tube_id: {}, conversation_id: {})", k, pc.tube_id,
             conversation);
    log_remote_kind(pc, k, candidate);
    // The text is copied into the init because it is still needed for the details log below.
    auto adding = pc.peer_connection->add_ice_candidate(candidate_init(candidate));
    auto added = co_await std::move(adding);
    if (!added) {
        VQ_ERROR(kWebrtcCoreTarget,
                 "Failed to add ICE candidate immediately (tube_id: {}, error: {}, "
                 "conversation_id: {})",
                 pc.tube_id, added.error().message, conversation);
        co_return tl::make_unexpected(
            fmt::format("Failed to add ICE candidate: {}", added.error().message));
    }
    // Details, the pair probe and the connectivity debug follow only a candidate that the stack
    // accepted.
    log_candidate_details(pc, candidate, "INCOMING");
    if (pc.trickle_ice) {
        start_connectivity_debug(pc);
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace

// The closing check comes first, so a closing connection neither buffers nor adds; both
// descriptions are read only for the log and for the remote check below.
platform::async::Task<tl::expected<void, std::string>> add_ice_candidate(
    const WebRtcPeerConnection& pc, std::string candidate) {
    if (pc.is_closing->load()) {
        co_return tl::make_unexpected(
            std::string("Ignoring ice_candidate, The connection is closing"));
    }
    auto conversation = conversation_or_dash(pc.conversation_id);
    if (verbose_enabled()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "add_ice_candidate called (tube_id: {}, candidate: {}, conversation_id: {})",
                 pc.tube_id, candidate, conversation);
    }
    auto local = co_await pc.peer_connection->local_description();
    auto remote = co_await pc.peer_connection->remote_description();
    // The buffer decides, under its lock: until a flush has found the remote description, the
    // candidate waits there, so no flush can miss it.
    auto buffered = pc.pending_remote_candidates->with(
        [&](RemoteCandidateBuffer& buffer) -> std::optional<size_t> {
            // Once a flush has run, nothing is buffered and the candidate goes to the stack;
            // before that, the candidate is kept and its 1-based place in the buffer is returned.
            if (buffer.remote_applied) {
                return std::nullopt;
            }
            buffer.candidates.push_back(candidate);
            return buffer.candidates.size();
        });
    // Empty end-of-candidates markers are buffered too, and the flush skips them, so the
    // end-of-gathering log only follows markers that arrive after the first flush.
    if (buffered) {
        VQ_WARN(kWebrtcCoreTarget,
                "Descriptions not ready (local: {}, remote: {}), buffering incoming ICE candidate "
                "(total buffered: {}) (tube_id: {}, candidate: {}, conversation_id: {})",
                local.has_value(), remote.has_value(), *buffered, pc.tube_id, candidate,
                conversation);
        // The remote description was read before the lock was taken: if it was already there while
        // no flush had run, this call flushes itself. Among the buffered candidates it flushes is
        // the one just appended.
        if (remote) {
            // The description arrived by another way than this wrapper: flush now.
            auto flushing = flush_buffered_incoming_ice_candidates(pc);
            co_await std::move(flushing);
        }
        co_return tl::expected<void, std::string>{};
    }
    // An empty text marks the end of the peer's candidates: it is logged and never passed to the
    // stack.
    if (candidate.empty()) {
        log_end_of_remote_candidates(pc);
        co_return tl::expected<void, std::string>{};
    }
    auto adding = add_now(pc, std::move(candidate));
    co_return co_await std::move(adding);
}

// Even an empty flush marks the remote as applied, so every later candidate bypasses the buffer.
platform::async::Task<void> flush_buffered_incoming_ice_candidates(const WebRtcPeerConnection& pc) {
    auto conversation = conversation_or_dash(pc.conversation_id);
    VQ_DEBUG(kWebrtcCoreTarget,
             "flush_buffered_incoming_ice_candidates called (tube_id: {}, conversation_id: {})",
             pc.tube_id, conversation);
    // The flag is set and the buffer emptied under one lock, so a candidate appended just before
    // this line is taken, and one arriving after it goes straight to the stack.
    auto taken = take_buffered_candidates(pc);
    if (taken.empty()) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "No buffered incoming ICE candidates to flush (tube_id: {}, conversation_id: {})",
                 pc.tube_id, conversation);
        co_return;
    }
    auto flushing = add_buffered_candidates(pc.peer_connection, pc.tube_id,
                                            std::string(conversation), std::move(taken), true);
    // The count covers every taken entry, including skipped empty ones and ones the stack
    // rejected.
    size_t m = co_await std::move(flushing);
    if (pc.trickle_ice) {
        start_post_flush_check(pc, m);
    }
}

// Any caller marks the remote as applied, whether or not a remote description exists yet.
std::vector<std::string> take_buffered_candidates(const WebRtcPeerConnection& pc) {
    return pc.pending_remote_candidates->with([](RemoteCandidateBuffer& buffer) {
        buffer.remote_applied = true;
        return std::exchange(buffer.candidates, {});
    });
}

// Candidates go to the stack one at a time, in arrival order, each awaited before the next. A
// rejection is logged and the loop goes on, so the result is always the number taken, not the
// number added.
platform::async::Task<size_t> add_buffered_candidates(
    std::shared_ptr<platform::rtc::PeerConnection> pc, std::string tube_id,
    std::string conversation, std::vector<std::string> taken, bool log_skips) {
    size_t m = taken.size();
    VQ_WARN(kWebrtcCoreTarget,
            "Flushing {} buffered incoming ICE candidates (tube_id: {}, count: {}, "
            "conversation_id: {})",
            m, tube_id, m, conversation);
    for (size_t index = 0; index < taken.size(); ++index) {
        const std::string& text = taken[index];
        // Empty entries are end-of-candidates markers, skipped here; log_skips only controls
        // whether the skip is logged.
        if (text.empty()) {
            if (log_skips) {
                VQ_DEBUG(kWebrtcCoreTarget,
                         "Skipping empty buffered candidate (tube_id: {}, index: {}, "
                         "conversation_id: {})",
                         tube_id, index, conversation);
            }
            continue;
        }
        auto adding = pc->add_ice_candidate(candidate_init(text));
        auto added = co_await std::move(adding);
        if (added) {
            VQ_INFO(kWebrtcCoreTarget,
                    "Successfully added buffered incoming ICE candidate (tube_id: {}, candidate: "
                    "{}, index: {}, conversation_id: {})",
                    tube_id, text, index, conversation);
        } else {
            VQ_ERROR(kWebrtcCoreTarget,
                     "Failed to add buffered incoming ICE candidate (tube_id: {}, candidate: {}, "
                     "error: {}, index: {}, conversation_id: {})",
                     tube_id, text, added.error().message, index, conversation);
        }
    }
    co_return m;
}

std::vector<std::string_view> log_candidate_lines(std::string_view tube_id,
                                                  std::string_view conversation,
                                                  std::string_view candidate,
                                                  std::string_view direction) {
    auto tokens = candidate_tokens(candidate);
    if (tokens.size() < 8) {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "[CANDIDATE_DEBUG] {} malformed candidate (tube_id: {}, candidate: {}, "
                 "conversation_id: {})",
                 direction, tube_id, candidate, conversation);
        return {};
    }
    VQ_DEBUG(kWebrtcCoreTarget,
             "[CANDIDATE_DEBUG] {} candidate (tube_id: {}, type: {}, ip: {}, port: {}, protocol: "
             "{}, priority: {}, conversation_id: {})",
             direction, tube_id, tokens[7], tokens[4], tokens[5], tokens[2], tokens[3],
             conversation);
    if (tokens[7] == "relay") {
        VQ_DEBUG(kWebrtcCoreTarget,
                 "[TURN_DEBUG] TURN relay candidate {} (tube_id: {}, relay_ip: {}, relay_port: {}, "
                 "conversation_id: {})",
                 direction, tube_id, tokens[4], tokens[5], conversation);
    }
    return tokens;
}

void log_candidate_details(const WebRtcPeerConnection& pc, std::string_view candidate,
                           std::string_view direction) {
    // Only "INCOMING" counts as the peer's side; any other direction is logged with "-" and never
    // probed.
    bool incoming = direction == "INCOMING";
    // The lines of this side's candidates carry no conversation id.
    std::string_view conversation = incoming ? conversation_or_dash(pc.conversation_id) : "-";
    auto tokens = log_candidate_lines(pc.tube_id, conversation, candidate, direction);
    // A malformed candidate, with no tokens returned, is not probed either.
    if (tokens.empty() || !incoming) {
        return;
    }
    if (verbose_enabled()) {
        VQ_DEBUG(
            kWebrtcCoreTarget,
            "[PAIR_TEST] Testing connectivity to remote candidate (tube_id: {}, remote: {}:{}, "
            "conversation_id: {})",
            pc.tube_id, tokens[4], tokens[5], conversation);
    }
    // The probe gets copies of the address and the port, since the tokens are views into the
    // caller's text.
    start_pair_probe(pc, std::string(tokens[4]), std::string(tokens[5]));
}

}  // namespace velmora_qor_webrtc
