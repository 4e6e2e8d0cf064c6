/*
 * Sends one signed request to the router through a process-wide RouterClient and turns the reply
 * into JSON or a RouterError. `request` asks the breaker for admission, resolves the base URL and
 * the configuration's client id, checks the method, serializes the body and gets the shared HTTP
 * client, and only then fetches or reuses a signed challenge, so every local failure returns
 * before any network traffic. The breaker and the challenge cache live in the client and are
 * shared by all concurrent requests. Only the outcome of the final send is recorded with the
 * breaker; `router_request` forwards to the shared instance.
 */
#include "velmora-qor-webrtc/src/router_helpers.hpp"

#include "platform/http/client.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/router_helpers/answer.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::http::Method;

// Exact, case-sensitive match: "get" or " POST" yields none, which `request` turns into an
// Unsupported HTTP method error.
std::optional<Method> method_from(const std::string& text) {
    if (text == "GET") {
        return Method::Get;
    }
    if (text == "PUT") {
        return Method::Put;
    }
    if (text == "POST") {
        return Method::Post;
    }
    if (text == "DELETE") {
        return Method::Delete;
    }
    return std::nullopt;
}

// A JSON reader error keeps its own text here; the decoding steps before it keep their prefix.
RouterError config_error(const ConfigError& e) {
    return RouterError::other(e.kind == ConfigError::Kind::Json ? e.reader_message : e.display());
}

// The device headers, in the order the router reads them.
platform::http::Request signed_request(Method method, std::string url,
                                       const SignedChallenge& challenge,
                                       const std::string& client_id,
                                       const std::string& client_version,
                                       const std::optional<std::string>& instance_id) {
    platform::http::Request req{.method = method, .url = std::move(url)};
    req.headers = {{"Challenge", challenge.challenge},
                   {"Signature", challenge.signature},
                   {"Authorization", "VelmoraDevice " + client_id},
                   {"ClientVersion", client_version}};
    // The header is left out entirely when no instance id is set, rather than sent empty.
    if (instance_id) {
        req.headers.emplace_back("InstanceId", *instance_id);
    }
    return req;
}

}  // namespace

RouterClient::RouterClient(RouterClientOptions options) : options_(std::move(options)) {}

RouterClient& RouterClient::shared() {
    // Never destroyed: detached tasks may still use it while the process exits.
    static auto* client = new RouterClient();
    return *client;
}

platform::async::Task<tl::expected<Json, RouterError>> RouterClient::request(
    std::string vlt_config, std::string method, std::string path, std::optional<Json> body,
    std::optional<QueryMap> query, std::string client_version) {
    // Read once, so the log line and the InstanceId header always show the same value.
    const std::optional<std::string> id = options_.instance_id();
    if (is_verbose_logging()) {
        VQ_DEBUG(kRouterTarget,
                 "Router request (method: {}, path: {}, instance_id: {}, client_version: {})",
                 method, path, id ? "'" + *id + "'" : std::string("NOT_SET"), client_version);
    }
    // A breaker rejection is neither recorded as a success nor as a failure, so fail-fast calls do
    // not push back the last failure time and the cool-down still ends on schedule.
    if (auto open = breaker_.admit(path, options_.clock->now(), options_.breaker_cooldown())) {
        co_return tl::make_unexpected(std::move(*open));
    }
    // The base URL may come from the test marker or the environment, but the client id always
    // comes from decoding the configuration just below, so that step can still fail on its own.
    auto base_url = get_router_base_url(vlt_config);
    if (!base_url) {
        co_return tl::make_unexpected(std::move(base_url.error()));
    }
    auto config = read_vlt_config(vlt_config);
    if (!config) {
        // Configuration errors return here without touching the breaker count.
        co_return tl::make_unexpected(config_error(config.error()));
    }
    // Checked before the challenge, so that a request that cannot be sent sends nothing.
    const auto http_method = method_from(method);
    if (!http_method) {
        co_return tl::make_unexpected(
            RouterError(VRouterError{fmt::format("Unsupported HTTP method: {}", method)}));
    }
    std::optional<std::string> body_text;
    if (body) {
        // Serialized up front so a dump failure, such as invalid UTF-8 in a string value, ends the
        // call before any challenge is fetched.
        try {
            body_text = body->dump();
        } catch (const Json::exception& e) {
            co_return tl::make_unexpected(RouterError::other(json_error_text(e)));
        }
    }
    auto http = platform::http::shared_client();
    if (!http) {
        co_return tl::make_unexpected(
            RouterError::other(fmt::format("Failed to create HTTP client: {}", http.error())));
    }
    // Calls and their awaits are separate statements: g++ 12 mishandles temporaries that live
    // across a co_await in one full expression.
    auto fetching = acquire_challenge(challenges_, *http, options_.clock,
                                      DeviceKey{*base_url, config->client_id}, vlt_config);
    auto signed_challenge = co_await std::move(fetching);
    // A failed challenge fetch or signing returns before the send and is not recorded with the
    // breaker.
    if (!signed_challenge) {
        co_return tl::make_unexpected(std::move(signed_challenge.error()));
    }

    auto req = signed_request(*http_method, fmt::format("{}/{}", *base_url, path),
                              *signed_challenge, config->client_id, client_version, id);
    req.timeout = options_.http_timeout();
    if (query) {
        // QueryMap is an ordered map, so parameters go out sorted by key.
        req.query.assign(query->begin(), query->end());
    }
    if (body_text) {
        // Content-Type is added only when there is a body, after the signed device headers.
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::move(body_text);
    }
    auto sending = (*http)->send(std::move(req));
    auto sent = co_await std::move(sending);
    // Transport errors, non-2xx statuses, unfinished or malformed bodies all count as one failure
    // for the breaker here.
    auto answer = read_router_answer(sent);
    if (answer) {
        breaker_.record_success(path, options_.clock->now());
    } else {
        breaker_.record_failure(path, answer.error().display(), options_.clock->now(),
                                options_.breaker_threshold());
    }
    co_return answer;
}

platform::async::Task<tl::expected<Json, RouterError>> router_request(
    std::string vlt_config, std::string method, std::string path, std::optional<Json> body,
    std::optional<QueryMap> query, std::string client_version) {
    return RouterClient::shared().request(std::move(vlt_config), std::move(method), std::move(path),
                                          std::move(body), std::move(query),
                                          std::move(client_version));
}

}  // namespace velmora_qor_webrtc
