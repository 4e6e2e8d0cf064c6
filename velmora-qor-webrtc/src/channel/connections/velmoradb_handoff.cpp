/*
 * Stages a database-access session's credentials with the service before guacd opens the session
 * URL, so that the "url" parameter carries a token in their place. stage_velmoradb_handoff reads
 * "url" and checks for "velmoradb_url_auth_key" under the params lock, then releases the lock. It
 * derives the staging address and refuses any address that is neither HTTPS nor loopback HTTP. It
 * then posts the credentials with a 5 s limit, and judge turns the reply into a token or nothing,
 * logging the reason. Only with a token does it take the lock again and overwrite "url" with the
 * handoff form; every other outcome leaves the parameters as they were.
 */
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_handoff.hpp"

#include <fmt/format.h>
#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_url.hpp"
#include "velmora-qor-webrtc/src/channel/core/record.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using platform::async::Task;
namespace http = platform::http;

// Timeout for the staging POST. The header promises this 5 s bound, so the header and this value
// change together.
constexpr auto kStagingLimit = platform::async::Duration::from_secs(5);

// Lowercases ASCII only; every other byte, including UTF-8 sequences, passes through unchanged. It
// is used on the scheme, so "HTTPS" and "https" compare equal.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

// The host of scheme://[user@]host[:port]/...; brackets of an IPv6 literal removed.
std::string_view url_host(std::string_view url) {
    const size_t start = url.find("://") + 3;
    std::string_view authority = url.substr(start, url.find('/', start) - start);
    // rfind takes the last '@', so an '@' inside the user part is not mistaken for the start of
    // the host. In the example this leaves "[::1]:8080".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // An IPv6 literal contains colons, so it is cut at ']' rather than at ':'. The example yields
    // "::1".
    if (authority.starts_with('[')) {
        return authority.substr(1, authority.find(']') - 1);
    }
    return authority.substr(0, authority.find(':'));
}

// judge's verdict: a token when staging succeeded, and empty in every case that falls back to the
// ?credentials= URL.
struct Outcome {
    std::optional<std::string> token;
};

// Each failure gives an empty Outcome with its own log line: a transport error, 404/405, any other
// status is_success rejects, an unreadable or unparsable body, or a missing, non-string or empty
// "token". A success body such as {"token":"abc"} yields "abc".
Outcome judge(const tl::expected<http::Response, http::Error>& answer, ChannelIds ids) {
    if (!answer) {
        const auto kind = answer.error().kind;
        const char* what = kind == http::Error::Kind::Timeout   ? "timeout"
                           : kind == http::Error::Kind::Connect ? "connect"
                                                                : "request";
        VQ_WARN(kConnectAsTarget,
                "VelmoraDB handoff staging failed ({}); using ?credentials= URL ({})", what, ids);
        return {};
    }
    const long status = answer->status;
    // 404 and 405 mean this service build has no handoff endpoint, so they are logged at info
    // rather than at warn.
    if (status == 404 || status == 405) {
        VQ_INFO(kConnectAsTarget,
                "VelmoraDB build does not support handoff ({}); using ?credentials= URL ({})",
                status, ids);
        return {};
    }
    if (!answer->is_success()) {
        VQ_WARN(kConnectAsTarget,
                "VelmoraDB handoff staging returned HTTP {}; using ?credentials= URL ({})", status,
                ids);
        return {};
    }
    std::optional<std::string> token;
    // A body that failed to read is treated like a body with no token.
    if (!answer->body_error) {
        // Parse errors are swallowed so that they reach the same no-token path below.
        try {
            const auto doc = nlohmann::json::parse(answer->body);
            // A document that is not an object (an array or a string) has no members. Pointing it
            // at end() sends it to the no-token case.
            auto it = doc.is_object() ? doc.find("token") : doc.end();
            if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                token = it->get<std::string>();
            }
        } catch (const nlohmann::json::exception&) {
        }
    }
    if (!token) {
        VQ_WARN(kConnectAsTarget,
                "VelmoraDB handoff staging response carried no token; using ?credentials= URL "
                "({})",
                ids);
        return {};
    }
    VQ_DEBUG(kConnectAsTarget, "VelmoraDB credentials staged via handoff ({})", ids);
    return {std::move(token)};
}

// Posts {"credentials": <the value as it stood in the URL>} as JSON with the staging timeout. Both
// strings are taken by value, so the coroutine frame owns them across its suspension.
Task<tl::expected<http::Response, http::Error>> post_credentials(std::string staging_url,
                                                                 std::string credentials) {
    auto client = http::shared_client();
    // Failing to obtain the shared client is reported as a Request-kind error, which judge logs as
    // "request".
    if (!client) {
        co_return tl::unexpected(http::Error{http::Error::Kind::Request, client.error(), {}});
    }
    http::Request request{
        .method = http::Method::Post,
        .url = std::move(staging_url),
        .headers = {{"Content-Type", "application/json"}},
        .body = nlohmann::json{{"credentials", std::move(credentials)}}.dump(),
        .timeout = kStagingLimit,
    };
    co_return co_await (*client)->send(std::move(request));
}

}  // namespace

bool handoff_destination_allowed(std::string_view staging_url) {
    const std::string scheme = lower(staging_url.substr(0, staging_url.find("://")));
    if (scheme == "https") {
        return true;
    }
    if (scheme != "http") {
        return false;
    }
    asio::error_code ec;
    const auto address = asio::ip::make_address(std::string(url_host(staging_url)), ec);
    return !ec && address.is_loopback();
}

Task<void> stage_velmoradb_handoff(AsyncShared<std::map<std::string, std::string>>& params,
                                   std::string_view channel_id, std::string_view conversation_id) {
    std::optional<std::string> url;
    bool has_key = false;
    {
        // Copies what is needed and drops the lock at the end of the block, so no lock is held
        // during the network request.
        auto guard = co_await params.lock();
        if (auto it = guard->find("url"); it != guard->end()) {
            url = it->second;
        }
        // Staging runs only for sessions whose parameters carry this key; without it the URL is
        // left alone.
        has_key = guard->contains("velmoradb_url_auth_key");
    }
    if (!url || !has_key) {
        co_return;
    }
    // Both must succeed. A URL with no credentials= piece, or with no path after the authority,
    // has nothing to stage.
    auto parts = split_credentials_url(*url);
    auto staging = handoff_staging_url(*url);
    if (!parts || !staging) {
        co_return;
    }
    const ChannelIds ids{channel_id, conversation_id};
    // The credentials would cross the network in the clear.
    if (!handoff_destination_allowed(*staging)) {
        VQ_WARN(kConnectAsTarget,
                "VelmoraDB handoff staging refused: the service address is neither HTTPS nor "
                "loopback; using ?credentials= URL ({})",
                ids);
        co_return;
    }
    // The blob is sent exactly as it appeared in the URL, still percent-escaped or still sealed.
    auto answer = co_await post_credentials(*staging, parts->credentials);
    Outcome outcome = judge(answer, ids);
    if (!outcome.token) {
        co_return;
    }
    // The credentials piece is dropped. The token comes first and the other query pieces follow in
    // their original order.
    const std::string handoff = build_handoff_url(parts->base, *outcome.token, parts->others);
    auto guard = co_await params.lock();
    (*guard)["url"] = handoff;
}

// Entry point for a whole channel: the map staged is the channel's guacd parameter map.
Task<void> stage_channel_velmoradb_handoff(Channel& channel) {
    return stage_velmoradb_handoff(channel.guacd.params, channel.channel_id,
                                   channel.conversation_id);
}

}  // namespace velmora_qor_webrtc::channel
