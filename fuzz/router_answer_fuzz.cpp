// The router's answer to a request, as the router client reads it after the transfer: the body
// of a 2xx response is JSON or the request fails. Whatever is accepted is JSON text throughout
// (no NUL byte ends it early), nests no deeper than the bound (counted here from the text) and
// reads back the same once written out and read again; a JSON text within the bound is never
// refused; an empty body is {}; any other status fails with its number whatever the body.
// Input: a byte that picks the status, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "velmora-qor-webrtc/src/router_helpers/answer.hpp"

namespace {

using velmora_qor_webrtc::kMaxRouterAnswerDepth;
using velmora_qor_webrtc::read_router_answer;
using Json = nlohmann::json;

// The deepest nesting of arrays and objects in a text, strings skipped.
int text_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const long status = data[0] < 0xF0 ? 200 + data[0] % 100 : 300 + data[0] % 0x10 * 13;
    platform::http::Response response;
    response.status = status;
    response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string& body = response.body;
    const auto got = read_router_answer(response);
    if (status > 299) {
        FUZZ_CHECK(!got.has_value() && got.error().vrouter().has_value());
        FUZZ_CHECK(got.error().display() ==
                   "VRouter Error: Request failed with status: " + std::to_string(status));
        return 0;
    }
    if (body.empty()) {
        FUZZ_CHECK(got.has_value() && *got == Json::object());
        return 0;
    }
    // Only well-formed text is judged by its depth; the reader may stop a malformed one early.
    // The JSON reader alone would end the text at a NUL byte.
    const bool well_formed = Json::accept(body) && body.find('\0') == std::string::npos;
    if (!got) {
        FUZZ_CHECK(!got.error().vrouter().has_value() && !got.error().display().empty());
        FUZZ_CHECK(!well_formed || text_depth(body) > kMaxRouterAnswerDepth);
        return 0;
    }
    FUZZ_CHECK(well_formed && text_depth(body) <= kMaxRouterAnswerDepth);
    const std::string written = got->dump();
    const Json again = Json::parse(written);
    FUZZ_CHECK(again == *got);
    FUZZ_CHECK(again.dump() == written);
    return 0;
}
