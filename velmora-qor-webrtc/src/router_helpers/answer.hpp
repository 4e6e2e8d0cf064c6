#pragma once
// Reading the router's answer to one request: the status, the body as it came, and its JSON.
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/http/request.hpp"
#include "velmora-qor-webrtc/src/router_helpers/error.hpp"

namespace velmora_qor_webrtc {

// How many arrays and objects the router's answer may hold inside one another. Its answers are
// flat records; a deeper one would cost stack to everything that walks a JSON value recursively
// (writing it out, comparing it, handing it to Python), and a megabyte of "[" would exhaust it.
inline constexpr int kMaxRouterAnswerDepth = 64;

// The parsed body of a 2xx response, {} for an empty body; otherwise the failure: the transfer's,
// the status, an unfinished body, a NUL byte, a reader error, or an answer nested too deep.
tl::expected<nlohmann::json, RouterError> read_router_answer(
    const tl::expected<platform::http::Response, platform::http::Error>& sent);

}  // namespace velmora_qor_webrtc
