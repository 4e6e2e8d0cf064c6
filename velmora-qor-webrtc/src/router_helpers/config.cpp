/*
 * Turns the vlt configuration string into a client id and hostname, and from those into the router
 * base URL. The string is taken as JSON as is unless it looks like base64, in which case it is
 * decoded and checked as UTF-8 first. A streaming reader accepts either an object with clientId
 * and hostname or a two-element array in that order, refusing duplicates, non-string values and
 * missing fields. The process instance id is also kept here and can be set only once.
 */
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"

#include <locale.h>
#include <wctype.h>

#include <atomic>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc {

namespace {

// Next code point of valid UTF-8, or none (and `i` left alone) at a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or 11111xxx gives 0.
    const size_t len = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
    // Beyond the length check, the candidate bytes must also pass validate_utf8 as one unit.
    if (len == 0 || i + len > s.size() ||
        platform::text::validate_utf8(s.substr(i, len)).has_value()) {
        return std::nullopt;
    }
    // The mask keeps the lead byte's payload bits: for length 2 it is 0x1F, so bytes C3 A9 give
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

bool is_unicode_alphanumeric(char32_t c) {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
    // The C library's UTF-8 character classes carry the Unicode letter and digit sets.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // If the C.UTF-8 locale cannot be created, every non-ASCII character counts as not
    // alphanumeric, and such a string is taken as plain JSON.
    return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Reads VltConfig member by member, so that a repeated member is noticed (a document reader
// would keep the last one silently).
class VltConfigReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::optional<std::string> client_id;
    std::optional<std::string> hostname;
    // Holds the first error only; read_vlt_config checks it after the parse.
    std::string error;

    bool null() override { return scalar("null", nullptr); }
    bool boolean(bool v) override { return scalar(fmt::format("boolean `{}`", v), nullptr); }
    bool number_integer(number_integer_t v) override {
        return scalar(fmt::format("integer `{}`", v), nullptr);
    }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar(fmt::format("integer `{}`", v), nullptr);
    }
    bool number_float(number_float_t, const string_t& text) override {
        return scalar(fmt::format("floating point `{}`", text), nullptr);
    }
    // Only strings pass their text on, so only a string can fill a field.
    bool string(string_t& v) override { return scalar("string " + platform::text::quoted(v), &v); }
    bool binary(binary_t&) override { return scalar("bytes", nullptr); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        // Only top-level keys are remembered; keys of nested objects are ignored.
        if (depth_ == 1) {
            key_ = k;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Syntax errors go through fail like the reader's own refusals, so whichever came first is
    // kept.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        return fail(json_error_text(ex));
    }

  private:
    // Returning false makes sax_parse stop at once.
    bool fail(std::string message) {
        if (error.empty()) {
            error = std::move(message);
        }
        return false;
    }

    bool scalar(const std::string& what, const std::string* text) {
        if (depth_ == 0) {
            return fail("invalid type: " + what + ", expected struct VltConfig");
        }
        // Values deeper than one level belong to an unknown member whose whole value is ignored,
        // because a container under a known key or in the array already failed when it opened.
        return depth_ > 1 || member(what, text);
    }

    // A value directly inside the top-level object or array.
    bool member(const std::string& what, const std::string* text) {
        std::optional<std::string>* target = nullptr;
        const char* name = nullptr;
        if (array_) {
            // index_ counts elements already seen, so a third element reports length 3.
            const size_t i = index_++;
            if (i >= 2) {
                return fail(
                    fmt::format("invalid length {}, expected fewer elements in array", i + 1));
            }
            // The array form is positional, and each position is filled once, so it needs no
            // duplicate check.
            target = i == 0 ? &client_id : &hostname;
        } else {
            if (key_ == "clientId") {
                target = &client_id;
                name = "clientId";
            } else if (key_ == "hostname") {
                target = &hostname;
                name = "hostname";
            } else {
                // Unknown keys are accepted and their values skipped.
                return true;
            }
            // A repeat is seen because the first occurrence set the field; a first occurrence with
            // a non-string value has already failed.
            if (target->has_value()) {
                return fail(fmt::format("duplicate field `{}`", name));
            }
        }
        if (text == nullptr) {
            return fail("invalid type: " + what + ", expected a string");
        }
        *target = *text;
        return true;
    }

    bool open(bool array) {
        if (depth_ == 0) {
            array_ = array;
        } else if (depth_ == 1 && !member(array ? "sequence" : "map", nullptr)) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        // The completeness checks run only when the top-level container closes.
        if (--depth_ > 0) {
            return true;
        }
        // A one-element array, for example, reports invalid length 1.
        if (array_ && index_ < 2) {
            return fail(fmt::format("invalid length {}, expected struct VltConfig with 2 elements",
                                    index_));
        }
        if (!client_id) {
            return fail("missing field `clientId`");
        }
        if (!hostname) {
            return fail("missing field `hostname`");
        }
        return true;
    }

    int depth_ = 0;
    bool array_ = false;
    size_t index_ = 0;
    std::string key_;
};

std::string with_scheme(const std::string& host) {
    if (host.starts_with("wss://")) {
        return "https://" + host.substr(6);
    }
    if (host.starts_with("ws://")) {
        return "http://" + host.substr(5);
    }
    if (host.starts_with("http://") || host.starts_with("https://")) {
        return host;
    }
    return "https://" + host;
}

// Set at most once and never freed, so a pointer loaded from it stays valid for the life of the
// process.
std::atomic<const std::string*> g_instance_id{nullptr};

}  // namespace

std::string ConfigError::display() const {
    switch (kind) {
        case Kind::Base64:
            return "Failed to decode base64: " + reader_message;
        case Kind::Utf8:
            return "Failed to convert to UTF-8: " + reader_message;
        case Kind::Json:
            break;
    }
    return "Failed to parse JSON: " + reader_message;
}

bool looks_like_base64(std::string_view text) {
    // Length first: ten characters without a trailing = are taken as JSON, while ten ending in =
    // go on to the character check.
    if (text.size() % 4 != 0 && !text.ends_with('=')) {
        return false;
    }
    // A malformed UTF-8 sequence also makes the text count as plain JSON.
    for (size_t i = 0; i < text.size();) {
        const auto cp = next_code_point(text, i);
        if (!cp) {
            return false;
        }
        const bool extra = *cp == '+' || *cp == '-' || *cp == '/' || *cp == '_' || *cp == '=';
        if (!extra && !is_unicode_alphanumeric(*cp)) {
            return false;
        }
    }
    return true;
}

tl::expected<std::string, ConfigError> config_json_text(std::string_view vlt_config) {
    if (!looks_like_base64(vlt_config)) {
        // Text that does not look like base64 goes on as JSON unchanged; a JSON object never
        // qualifies, since braces and quotes are outside the allowed set.
        return std::string(vlt_config);
    }
    auto [bytes, err] = platform::text::base64_decode(vlt_config);
    if (err) {
        return tl::make_unexpected(
            ConfigError{ConfigError::Kind::Base64, platform::text::base64_error_text(*err)});
    }
    if (auto bad = platform::text::validate_utf8(bytes)) {
        return tl::make_unexpected(
            ConfigError{ConfigError::Kind::Utf8, platform::text::utf8_error_text(*bad)});
    }
    return std::move(bytes);
}

tl::expected<VltConfig, ConfigError> read_vlt_config(std::string_view vlt_config) {
    auto text = config_json_text(vlt_config);
    if (!text) {
        return tl::make_unexpected(std::move(text.error()));
    }
    VltConfigReader reader;
    // Both a refusal by the reader and a syntax error end up as a Json-kind error carrying the
    // reader's first message.
    const bool ok = nlohmann::json::sax_parse(*text, &reader);
    if (!ok || !reader.error.empty()) {
        return tl::make_unexpected(ConfigError{ConfigError::Kind::Json, reader.error});
    }
    // Both fields are set here: close() refused any top-level container without them, and a bare
    // scalar failed at depth 0.
    return VltConfig{std::move(*reader.client_id), std::move(*reader.hostname)};
}

tl::expected<std::string, RouterError> get_router_base_url(std::string_view vlt_config) {
    // The test marker returns before the environment or the configuration is read.
    if (vlt_config == kTestModeMarker) {
        return with_scheme(std::string(kTestRelayHost));
    }
    // An environment host overrides the configuration's hostname and gets the same scheme
    // handling.
    if (auto host = read_env(kRouterHostVariable)) {
        return with_scheme(*host);
    }
    auto config = read_vlt_config(vlt_config);
    if (!config) {
        return tl::make_unexpected(RouterError::other(config.error().display()));
    }
    const std::string_view domain =
        config->hostname == kGovCloudDomain ? kGovCloudRouterDomain : config->hostname;
    return with_scheme(fmt::format("connect.{}", domain));
}

tl::expected<void, std::string> set_instance_id(std::string id) {
    auto* fresh = new std::string(std::move(id));
    const std::string* expected = nullptr;
    // Only the first caller's value is installed; a later caller's copy is deleted and gets an
    // error, even when it holds the same id.
    if (!g_instance_id.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        return tl::make_unexpected(std::string("Instance ID already initialized"));
    }
    return {};
}

std::optional<std::string> instance_id() {
    const std::string* id = g_instance_id.load();
    if (id == nullptr) {
        return std::nullopt;
    }
    // Returns a copy; the stored string never changes once installed.
    return *id;
}

}  // namespace velmora_qor_webrtc
