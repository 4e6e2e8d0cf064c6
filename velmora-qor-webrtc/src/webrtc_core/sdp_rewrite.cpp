/*
 * Rewrites the local SDP's max-message-size to the value negotiated against the peer's
 * description, and appends the module's version attribute. The remote value is parsed from the
 * first max-message-size line. A missing remote description, a missing line or an unparseable
 * value gives our own size, and so does a value of 0. The negotiated size is written over the
 * local value in place, or else inserted after the sctp-port line. Otherwise the local SDP is left
 * unchanged.
 */
#include "velmora-qor-webrtc/src/webrtc_core/sdp_rewrite.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/version.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/common.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/peer_connection.hpp"

namespace velmora_qor_webrtc {

namespace {

constexpr std::string_view kMaxMessageSizePrefix = "a=max-message-size:";
constexpr std::string_view kSctpPortAnchor = "a=sctp-port:";

// Where a value that starts at `from` ends: the first CR after it, else the first LF, else the
// end of the text.
size_t value_end(std::string_view text, size_t from) {
    size_t cr = text.find('\r', from);
    if (cr != std::string_view::npos) {
        return cr;
    }
    size_t lf = text.find('\n', from);
    return lf != std::string_view::npos ? lf : text.size();
}

bool is_sdp_blank(char c) {
    // Covers the usual C whitespace set without depending on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An unsigned 32-bit decimal with an optional single leading "+"; anything else is none.
std::optional<uint32_t> parse_size_value(std::string_view v) {
    // Blanks are trimmed from both ends before the sign check, so " +65536\r" parses as 65536.
    while (!v.empty() && is_sdp_blank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && is_sdp_blank(v.back())) {
        v.remove_suffix(1);
    }
    if (!v.empty() && v.front() == '+') {
        v.remove_prefix(1);
    }
    if (v.empty() || v.front() < '0' || v.front() > '9') {
        return std::nullopt;
    }
    uint32_t out = 0;
    // from_chars fails on values above the 32-bit range, and the end check rejects trailing text
    // such as "65536x"; both give none.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) {
        return std::nullopt;
    }
    return out;
}

uint32_t remote_value(const std::optional<std::string>& remote_sdp) {
    if (!remote_sdp) {
        return kOurMaxMessageSize;
    }
    // Only the first occurrence counts, even if several media sections carry one.
    size_t at = remote_sdp->find(kMaxMessageSizePrefix);
    if (at == std::string::npos) {
        return kOurMaxMessageSize;
    }
    size_t from = at + kMaxMessageSizePrefix.size();
    auto value = parse_size_value(
        std::string_view(*remote_sdp).substr(from, value_end(*remote_sdp, from) - from));
    // An unparseable value is treated like a missing one, giving our size.
    return value.value_or(kOurMaxMessageSize);
}

}  // namespace

MaxMessageSizeRewrite rewrite_max_message_size(std::string local_sdp,
                                               const std::optional<std::string>& remote_sdp) {
    MaxMessageSizeRewrite out;
    out.remote = remote_value(remote_sdp);
    // A remote value of 0 gives our size; otherwise the smaller value wins, so a peer that offers
    // less than ours caps it and a peer that offers more is cut down to ours.
    out.negotiated =
        out.remote == 0 ? kOurMaxMessageSize : std::min(out.remote, kOurMaxMessageSize);
    size_t at = local_sdp.find(kMaxMessageSizePrefix);
    if (at != std::string::npos) {
        size_t from = at + kMaxMessageSizePrefix.size();
        // Only the number is replaced, up to the line end, and the prefix and the line ending are
        // kept.
        local_sdp.replace(from, value_end(local_sdp, from) - from, std::to_string(out.negotiated));
    } else if (size_t anchor = local_sdp.find(kSctpPortAnchor); anchor != std::string::npos) {
        // The new line goes right after the LF ending the sctp-port line; if that line has no LF,
        // nothing is inserted.
        size_t lf = local_sdp.find('\n', anchor);
        if (lf != std::string::npos) {
            local_sdp.insert(lf + 1, fmt::format("a=max-message-size:{}\r\n", out.negotiated));
        }
    }
    out.sdp = std::move(local_sdp);
    return out;
}

platform::async::Task<std::string> patch_max_message_size(const WebRtcPeerConnection& pc,
                                                          std::string local_sdp) {
    // Without a remote description, remote_sdp stays empty and the negotiated size is our own.
    auto remote = co_await pc.peer_connection->remote_description();
    std::optional<std::string> remote_sdp;
    if (remote) {
        remote_sdp = std::move(remote->sdp);
    }
    auto rewrite = rewrite_max_message_size(std::move(local_sdp), remote_sdp);
    VQ_DEBUG(kWebrtcCoreTarget,
             "Patching SDP max-message-size: remote={}, ours={}, negotiated={} (tube_id: {}, "
             "conversation_id: {})",
             rewrite.remote, kOurMaxMessageSize, rewrite.negotiated, pc.tube_id,
             conversation_or_dash(pc.conversation_id));
    co_return std::move(rewrite.sdp);
}

void append_version_attribute(std::string& sdp) {
    // Appended at the very end of the text, with its own CRLF.
    sdp += fmt::format("a=velmora-webrtc:{}\r\n", kModuleVersion);
}

}  // namespace velmora_qor_webrtc
