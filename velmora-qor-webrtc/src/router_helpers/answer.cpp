#include "velmora-qor-webrtc/src/router_helpers/answer.hpp"

#include <fmt/format.h>

namespace velmora_qor_webrtc {

namespace {

using Json = nlohmann::json;

// Thrown from the reader's callback to stop at the first level too deep, before the rest of the
// body is built.
struct AnswerTooDeep {};

}  // namespace

tl::expected<Json, RouterError> read_router_answer(
    const tl::expected<platform::http::Response, platform::http::Error>& sent) {
    if (!sent) {
        return tl::make_unexpected(RouterError::other(sent.error().message));
    }
    if (!sent->is_success()) {
        return tl::make_unexpected(
            RouterError(VRouterError{fmt::format("Request failed with status: {}", sent->status)}));
    }
    if (sent->body_error) {
        return tl::make_unexpected(RouterError::other(sent->body_error->message));
    }
    // Chunked or not, declared or not: a body that came is read; only an empty one is {}.
    if (sent->body.empty()) {
        return Json::object();
    }
    // The JSON reader takes a NUL byte for the end of the text and would accept "[1]\0anything"
    // as [1]: the answer is read whole or not at all.
    if (const size_t nul = sent->body.find('\0'); nul != std::string::npos) {
        return tl::make_unexpected(
            RouterError::other(fmt::format("Router answer holds a NUL byte at offset {}", nul)));
    }
    // The reader keeps its own stack, so only what comes after it needs the bound.
    const auto bounded = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxRouterAnswerDepth) {
            throw AnswerTooDeep{};
        }
        return true;
    };
    try {
        return Json::parse(sent->body, bounded);
    } catch (const AnswerTooDeep&) {
        return tl::make_unexpected(RouterError::other(
            fmt::format("Router answer nests arrays and objects deeper than {} levels",
                        kMaxRouterAnswerDepth)));
    } catch (const Json::exception& e) {
        return tl::make_unexpected(RouterError::other(json_error_text(e)));
    }
}

}  // namespace velmora_qor_webrtc
