// Statistics in the W3C shape: the selected pair, the candidates on both sides, byte counts.
#include <fmt/format.h>

#include "platform/rtc/ice/agent_core.hpp"

namespace platform::rtc::ice {
namespace {

// The id of the matching candidate; a candidate libnice found on its own (peer reflexive) is
// added to the list first.
std::string id_of(std::vector<CandidateStats>& list, const CandidateStats& c, const char* prefix,
                  unsigned gen) {
    // A candidate matches on address, port and protocol only, so the same endpoint listed by two
    // generations takes the id of the first one in the list.
    for (const auto& known : list) {
        if (known.address == c.address && known.port == c.port && known.protocol == c.protocol) {
            return known.id;
        }
    }
    CandidateStats added = c;
    // The new id is built from the prefix, the generation and the list size before the push; for
    // example prefix "L", generation 3 and four entries give "L3-5".
    added.id = fmt::format("{}{}-{}", prefix, gen, list.size() + 1);
    list.push_back(added);
    return added.id;
}

}  // namespace

std::vector<std::string> AgentCore::local_candidates() const {
    std::vector<std::string> out;
    // gens_ must not be empty here; only the newest generation's candidate lines are returned, not
    // those of an older active one.
    for (const auto& c : gens_.back().local_candidates) {
        out.push_back(c.text);
    }
    return out;
}

IceStats AgentCore::stats() const {
    IceStats s;
    s.bytes_sent = bytes_sent_;
    s.bytes_received = bytes_received_;
    s.packets_sent = packets_sent_;
    s.packets_received = packets_received_;
    // Without a bridge no queue exists, so zero drops are reported.
    s.packets_dropped = bridge_ ? bridge_->queue.dropped() : 0;
    for (const auto& gen : gens_) {
        // Only the active generation and the newest one contribute candidates; when they are the
        // same generation it is listed once.
        if (gen.id != active_id_ && gen.id != gens_.back().id) {
            continue;
        }
        for (const auto& c : gen.local_candidates) {
            s.local_candidates.push_back(c.stats);
        }
        s.remote_candidates.insert(s.remote_candidates.end(), gen.remote_candidates.begin(),
                                   gen.remote_candidates.end());
        // The selected pair comes from the active generation alone, and only once a pair has been
        // selected.
        if (gen.id != active_id_ || !gen.selected) {
            continue;
        }
        const SelectedPair& sel = *gen.selected;
        CandidatePairStats pair;
        // id_of runs after this generation's candidates were copied, so a known candidate reuses
        // its id; a peer-reflexive one is appended to the list.
        pair.local_candidate_id = id_of(s.local_candidates, sel.local, "L", gen.id);
        pair.remote_candidate_id = id_of(s.remote_candidates, sel.remote, "R", gen.id);
        pair.local_type = sel.local.type;
        pair.remote_type = sel.remote.type;
        bool working = gen.nice_state == NICE_COMPONENT_STATE_CONNECTED ||
                       gen.nice_state == NICE_COMPONENT_STATE_READY;
        // CONNECTED and READY map to "succeeded", FAILED maps to "failed", and every other libnice
        // state maps to "in-progress".
        pair.state = working                                         ? "succeeded"
                     : gen.nice_state == NICE_COMPONENT_STATE_FAILED ? "failed"
                                                                     : "in-progress";
        pair.nominated = gen.nice_state == NICE_COMPONENT_STATE_READY;
        // The counts cover only traffic since selection: a total of 5000 bytes with 1200 counted
        // at selection gives 3800.
        pair.bytes_sent = bytes_sent_ - sel.sent_before;
        pair.bytes_received = bytes_received_ - sel.received_before;
        s.selected_pair = std::move(pair);
    }
    return s;
}

}  // namespace platform::rtc::ice
