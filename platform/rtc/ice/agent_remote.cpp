// The peer's side: credentials (and the restarts they announce) and candidates.
#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/log/log.hpp"
#include "platform/rtc/ice/agent_core.hpp"
#include "platform/rtc/ice/candidate_text.hpp"
#include "platform/rtc/ice/log_target.hpp"
#include "platform/rtc/ice/nice_callbacks.hpp"

namespace platform::rtc::ice {
namespace {

// The same bound applies to ufrag and pwd, matching the "1 to 256 characters" message below.
constexpr size_t kMaxCredentialLength = 256;

// OR-ing with 0x20 lowers ASCII capitals, so "UDP", "Udp" and "udp" all match. The size check
// comes first, so indexing stays in range.
bool is_udp(const std::string& transport) {
    return transport.size() == 3 && (transport[0] | 0x20) == 'u' && (transport[1] | 0x20) == 'd' &&
           (transport[2] | 0x20) == 'p';
}

// True for empty text as well, since find_first_not_of then returns npos. add_remote_candidate
// treats such text as the end of candidates.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<void> AgentCore::apply_remote_credentials(Generation& gen, const Credentials& remote) {
    if (!nice_agent_set_remote_credentials(agent_, gen.stream, remote.ufrag.c_str(),
                                           remote.pwd.c_str())) {
        return tl::make_unexpected(std::string("ICE: libnice refused the remote credentials"));
    }
    // Stored only once libnice accepts the credentials, so a refusal leaves the generation unset,
    // and the next call tries again.
    gen.remote_creds = remote;
    return {};
}

Result<bool> AgentCore::set_remote_credentials(const Credentials& remote) {
    if (closed_) {
        return tl::make_unexpected(std::string("ICE: the agent is closed"));
    }
    if (remote.ufrag.empty() || remote.pwd.empty() || remote.ufrag.size() > kMaxCredentialLength ||
        remote.pwd.size() > kMaxCredentialLength) {
        return tl::make_unexpected(
            std::string("ICE: the remote ufrag and pwd must hold 1 to 256 characters"));
    }
    // Returns true only for a peer restart: credentials that differ from those of the newest
    // generation create a new generation, which gets them and starts gathering. The first
    // credentials, or a repeat of the same ones, return false.
    Generation& newest = gens_.back();
    if (!newest.remote_creds) {
        auto applied = apply_remote_credentials(newest, remote);
        if (!applied) {
            return tl::make_unexpected(applied.error());
        }
        return false;
    }
    if (*newest.remote_creds == remote) {
        return false;
    }
    auto gen = new_generation();
    if (!gen) {
        return tl::make_unexpected(gen.error());
    }
    VQ_DEBUG(kLog, "ICE: the peer restarted; generation {}", (*gen)->id);
    auto applied = apply_remote_credentials(**gen, remote);
    if (!applied) {
        return tl::make_unexpected(applied.error());
    }
    start_gathering(**gen);
    return true;
}

Result<void> AgentCore::add_remote_candidate(std::string_view text) {
    if (closed_) {
        return tl::make_unexpected(std::string("ICE: the agent is closed"));
    }
    if (blank(text)) {
        add_remote_end_of_candidates();
        return {};
    }
    auto line = read_candidate(text);
    if (!line) {
        return tl::make_unexpected(fmt::format("ICE: invalid candidate \"{}\"", text));
    }
    if (line->component() != "1") {
        VQ_DEBUG(kLog, "ICE: ignoring a candidate of component {}", line->component());
        return {};
    }
    // The checks above and this one drop a candidate of another component, or a non-UDP candidate,
    // while still returning success.
    if (!is_udp(line->transport())) {
        VQ_DEBUG(kLog, "ICE: ignoring a {} candidate (ICE-TCP is off)", line->transport());
        return {};
    }
    Generation& gen = gens_.back();
    if (is_mdns_name(line->address())) {
        // The count holds back end-of-candidates. Example: two mDNS candidates, then the end
        // marker, give a count of 2. libnice is told the end only after the second resolution
        // finishes.
        ++gen.pending_resolutions;
        std::string host = line->address();
        asio::co_spawn(
            executor_,
            resolve_candidate(shared_from_this(), gen.id, std::move(host), std::move(line->tokens)),
            asio::detached);
        return {};
    }
    return add_remote_line(gen, line->nice_line());
}

// Holds a strong pointer for the whole resolution, unlike gather_task. Only the first address is
// used, and the count is decremented even when resolution fails.
async::Task<void> AgentCore::resolve_candidate(std::shared_ptr<AgentCore> self, unsigned gen_id,
                                               std::string host, std::vector<std::string> tokens) {
    Result<std::vector<std::string>> addresses =
        tl::make_unexpected(std::string("resolution did not run"));
    try {
        addresses = co_await resolve_host_off_thread(*self->runtime_, host);
    } catch (const std::exception& e) {
        addresses = tl::make_unexpected(std::string(e.what()));
    }
    Generation* gen = self->closed_ ? nullptr : self->find_id(gen_id);
    if (gen == nullptr) {
        co_return;
    }
    --gen->pending_resolutions;
    if (!addresses) {
        VQ_DEBUG(kLog, "ICE: dropping the remote candidate at {}: {}", host, addresses.error());
    } else {
        CandidateLine line{std::move(tokens)};
        if (auto added = self->add_remote_line(*gen, line.nice_line(addresses->front())); !added) {
            VQ_DEBUG(kLog, "{}", added.error());
        }
    }
    if (gen->pending_resolutions == 0 && gen->end_of_candidates_waiting) {
        gen->end_of_candidates_waiting = false;
        nice_agent_peer_candidate_gathering_done(self->agent_, gen->stream);
    }
}

Result<void> AgentCore::add_remote_line(Generation& gen, const std::string& nice_line) {
    NiceCandidate* candidate =
        nice_agent_parse_remote_candidate_sdp(agent_, gen.stream, nice_line.c_str());
    if (candidate == nullptr) {
        return tl::make_unexpected(fmt::format("ICE: libnice cannot read \"{}\"", nice_line));
    }
    CandidateInfo info = describe_candidate(*candidate);
    // A one-node list on the stack, for libnice's list-taking call. The stats are described before
    // the candidate is freed.
    GSList node{candidate, nullptr};
    int added = nice_agent_set_remote_candidates(agent_, gen.stream, kComponent, &node);
    nice_candidate_free(candidate);
    if (added < 0) {
        return tl::make_unexpected(fmt::format("ICE: libnice refused \"{}\"", nice_line));
    }
    record_remote(gen, std::move(info.stats));
    return {};
}

void AgentCore::on_remote_candidate(CandidateInfo info) {
    Generation* gen = closed_ ? nullptr : find(info.stream);
    if (gen != nullptr) {
        record_remote(*gen, std::move(info.stats));
    }
}

void AgentCore::record_remote(Generation& gen, CandidateStats stats) {
    for (const auto& known : gen.remote_candidates) {
        // Duplicates are matched by address, port and protocol, whether a candidate came through
        // add_remote_line or through libnice's own event. Example: the first new remote candidate
        // of generation 2 gets "R2-1".
        if (known.address == stats.address && known.port == stats.port &&
            known.protocol == stats.protocol) {
            return;
        }
    }
    stats.id = fmt::format("R{}-{}", gen.id, gen.remote_candidates.size() + 1);
    gen.remote_candidates.push_back(std::move(stats));
}

void AgentCore::add_remote_end_of_candidates() {
    if (closed_) {
        return;
    }
    Generation& gen = gens_.back();
    // Deferred while mDNS names are still resolving; resolve_candidate sends it once the count
    // reaches zero.
    if (gen.pending_resolutions > 0) {
        gen.end_of_candidates_waiting = true;
        return;
    }
    nice_agent_peer_candidate_gathering_done(agent_, gen.stream);
}

}  // namespace platform::rtc::ice
