/*
 * Turns a channel's protocol settings, a map of JSON values, into a ready Channel. Channel::create
 * reads the conversation type, then builds a ProtocolPlan that picks one of database proxy, Python
 * handler, guacd, SOCKS5 or port forward, then reads the connect-as settings. Only after all three
 * succeed does it create the queues and fill the Channel; any failure returns an error text and
 * builds nothing. Helpers render JSON values as guacd or database parameter texts, turn guacd
 * parameter names into kebab case, and print redacted JSON for logs. A process-wide
 * ChannelServices slot, guarded by a mutex, is copied into each new channel.
 */
#include "velmora-qor-webrtc/src/channel/core.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/redaction.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/src/tube_and_channel_helpers.hpp"

namespace velmora_qor_webrtc::channel {

using nlohmann::json;
namespace text = platform::text;

namespace {

using TextMap = std::map<std::string, std::string>;

// A ConversationType's numeric value indexes this array in both directions, so the entries must
// stay in the enum's order. "postgres" is accepted only as an extra alias in
// conversation_type_from_text.
constexpr std::array<std::string_view, 20> kConversationTexts = {
    "tunnel",  "ssh",    "rdp",           "vnc",        "http",       "kubernetes",    "telnet",
    "tn3270",  "tn5250", "mysql",         "sql-server", "postgresql", "oracle",        "mariadb",
    "mongodb", "redis",  "elasticsearch", "clickhouse", "dynamodb",   "python_handler"};

// ---- JSON values as the channel reads and prints them ----

const json* find_key(const ProtocolSettings& settings, const std::string& key) {
    // Null when the key is absent, so callers can pass the result straight to member or as_string.
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

// Null for a null or non-object container or a missing key, so lookups chain without checks:
// member(member(x, "a"), "b") is null if any step fails.
const json* member(const json* object, const char* key) {
    if (object == nullptr || !object->is_object()) {
        return nullptr;
    }
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// Null unless the value exists and is a JSON string. The pointer refers into the settings, so it
// lives only as long as they do.
const std::string* as_string(const json* value) {
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> string_value(const json* value) {
    if (const std::string* s = as_string(value)) {
        return *s;
    }
    return std::nullopt;
}

// Names JSON kinds as the error messages show them. All three number kinds read "number", and
// every kind not listed, objects included, reads "object".
std::string_view json_type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "number";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        default:
            return "object";
    }
}

// Integers in decimal; floats in the shortest form that reads back (a whole number keeps ".0"),
// which is what a standard JSON writer produces and nlohmann's "1e+16" is not.
std::string number_text(const json& value) {
    // Unsigned is checked first because a value above the int64 maximum reads correctly only as
    // uint64. NaN and infinity have no JSON form and become null.
    if (value.is_number_unsigned()) {
        return fmt::format("{}", value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return fmt::format("{}", value.get<int64_t>());
    }
    double d = value.get<double>();
    return std::isfinite(d) ? text::float_debug(d) : std::string("null");
}

void append_json_string(std::string& out, const std::string& s) {
    // error_handler_t::replace substitutes invalid UTF-8 bytes instead of throwing, so a bad
    // string never aborts a log line or a parameter.
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Compact JSON: no spaces, object keys in the ascending byte order the reader keeps them in.
void append_json_text(std::string& out, const json& value) {
    // Recurses once per nesting level. Null, and any kind not listed, prints "null".
    switch (value.type()) {
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            out += number_text(value);
            return;
        case json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            return;
        case json::value_t::array: {
            out += '[';
            for (size_t i = 0; i < value.size(); ++i) {
                if (i > 0) {
                    out += ',';
                }
                append_json_text(out, value[i]);
            }
            out += ']';
            return;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append_json_string(out, key);
                out += ':';
                append_json_text(out, item);
            }
            out += '}';
            return;
        }
        default:
            out += "null";
            return;
    }
}

std::string json_text(const json& value) {
    std::string out;
    append_json_text(out, value);
    return out;
}

// Settings values carry passwords and keys: a log line shows them only redacted.
std::string redacted_form(const json& value) {
    // Redaction happens on the JSON value before printing, so secret members never reach the text.
    return json_text(redact_json_value(value));
}

// Booleans, numbers and strings as parameter texts; nothing for the other kinds.
std::optional<std::string> scalar_text(const json& value) {
    // Strings come back as they are, without quotes. true becomes "true", and a float goes through
    // number_text, so 5.0 stays "5.0".
    if (value.is_boolean()) {
        return value.get<bool>() ? "true" : "false";
    }
    if (value.is_number()) {
        return number_text(value);
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return std::nullopt;
}

// Booleans, numbers and strings as themselves; anything else as its JSON text.
void append_param_text(std::string& out, const json& value) {
    // An object or a nested array falls back to compact JSON text rather than being dropped.
    if (auto scalar = scalar_text(value)) {
        out += *scalar;
    } else {
        append_json_text(out, value);
    }
}

// Null drops the parameter; an array becomes its elements joined with commas.
std::optional<std::string> guacd_param_text(const json& value) {
    // ["a",1,true] gives "a,1,true", and an empty array gives an empty string rather than no
    // parameter. Null inside an array is written as "null".
    if (value.is_null()) {
        return std::nullopt;
    }
    if (value.is_array()) {
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            append_param_text(out, value[i]);
        }
        return out;
    }
    std::string out;
    append_param_text(out, value);
    return out;
}

// ---- guacd parameter names in kebab case ----

struct UppercaseRun {
    // First code point of the run, inclusive.
    char32_t first;
    // Last code point of the run, inclusive; a stride-2 run's first and last are both uppercase.
    char32_t last;
    uint8_t stride;  // 2 where upper- and lowercase letters alternate
};

// Every code point with the Unicode Uppercase property (Unicode 14.0: Latin, Greek, Coptic,
// Cyrillic, Armenian, Georgian, Cherokee, Glagolitic, Deseret, Osage, Old Hungarian, Warang Citi,
// Medefaidrin, Adlam, the letterlike, Roman-numeral, circled, fullwidth and mathematical forms),
// as runs in ascending order.
constexpr UppercaseRun kUppercaseRuns[] = {
    {0x41, 0x5A, 1},       {0xC0, 0xD6, 1},       {0xD8, 0xDE, 1},       {0x100, 0x136, 2},
    {0x139, 0x147, 2},     {0x14A, 0x178, 2},     {0x179, 0x17D, 2},     {0x181, 0x182, 1},
    {0x184, 0x186, 2},     {0x187, 0x189, 2},     {0x18A, 0x18B, 1},     {0x18E, 0x191, 1},
    {0x193, 0x194, 1},     {0x196, 0x198, 1},     {0x19C, 0x19D, 1},     {0x19F, 0x1A0, 1},
    {0x1A2, 0x1A6, 2},     {0x1A7, 0x1A9, 2},     {0x1AC, 0x1AE, 2},     {0x1AF, 0x1B1, 2},
    {0x1B2, 0x1B3, 1},     {0x1B5, 0x1B7, 2},     {0x1B8, 0x1B8, 1},     {0x1BC, 0x1BC, 1},
    {0x1C4, 0x1C4, 1},     {0x1C7, 0x1C7, 1},     {0x1CA, 0x1CA, 1},     {0x1CD, 0x1DB, 2},
    {0x1DE, 0x1EE, 2},     {0x1F1, 0x1F1, 1},     {0x1F4, 0x1F6, 2},     {0x1F7, 0x1F8, 1},
    {0x1FA, 0x232, 2},     {0x23A, 0x23B, 1},     {0x23D, 0x23E, 1},     {0x241, 0x243, 2},
    {0x244, 0x246, 1},     {0x248, 0x24E, 2},     {0x370, 0x372, 2},     {0x376, 0x376, 1},
    {0x37F, 0x37F, 1},     {0x386, 0x388, 2},     {0x389, 0x38A, 1},     {0x38C, 0x38E, 2},
    {0x38F, 0x391, 2},     {0x392, 0x3A1, 1},     {0x3A3, 0x3AB, 1},     {0x3CF, 0x3CF, 1},
    {0x3D2, 0x3D4, 1},     {0x3D8, 0x3EE, 2},     {0x3F4, 0x3F4, 1},     {0x3F7, 0x3F9, 2},
    {0x3FA, 0x3FA, 1},     {0x3FD, 0x42F, 1},     {0x460, 0x480, 2},     {0x48A, 0x4C0, 2},
    {0x4C1, 0x4CD, 2},     {0x4D0, 0x52E, 2},     {0x531, 0x556, 1},     {0x10A0, 0x10C5, 1},
    {0x10C7, 0x10C7, 1},   {0x10CD, 0x10CD, 1},   {0x13A0, 0x13F5, 1},   {0x1C90, 0x1CBA, 1},
    {0x1CBD, 0x1CBF, 1},   {0x1E00, 0x1E94, 2},   {0x1E9E, 0x1EFE, 2},   {0x1F08, 0x1F0F, 1},
    {0x1F18, 0x1F1D, 1},   {0x1F28, 0x1F2F, 1},   {0x1F38, 0x1F3F, 1},   {0x1F48, 0x1F4D, 1},
    {0x1F59, 0x1F5F, 2},   {0x1F68, 0x1F6F, 1},   {0x1FB8, 0x1FBB, 1},   {0x1FC8, 0x1FCB, 1},
    {0x1FD8, 0x1FDB, 1},   {0x1FE8, 0x1FEC, 1},   {0x1FF8, 0x1FFB, 1},   {0x2102, 0x2102, 1},
    {0x2107, 0x2107, 1},   {0x210B, 0x210D, 1},   {0x2110, 0x2112, 1},   {0x2115, 0x2115, 1},
    {0x2119, 0x211D, 1},   {0x2124, 0x212A, 2},   {0x212B, 0x212D, 1},   {0x2130, 0x2133, 1},
    {0x213E, 0x213F, 1},   {0x2145, 0x2145, 1},   {0x2160, 0x216F, 1},   {0x2183, 0x2183, 1},
    {0x24B6, 0x24CF, 1},   {0x2C00, 0x2C2F, 1},   {0x2C60, 0x2C62, 2},   {0x2C63, 0x2C64, 1},
    {0x2C67, 0x2C6D, 2},   {0x2C6E, 0x2C70, 1},   {0x2C72, 0x2C72, 1},   {0x2C75, 0x2C75, 1},
    {0x2C7E, 0x2C80, 1},   {0x2C82, 0x2CE2, 2},   {0x2CEB, 0x2CED, 2},   {0x2CF2, 0x2CF2, 1},
    {0xA640, 0xA66C, 2},   {0xA680, 0xA69A, 2},   {0xA722, 0xA72E, 2},   {0xA732, 0xA76E, 2},
    {0xA779, 0xA77D, 2},   {0xA77E, 0xA786, 2},   {0xA78B, 0xA78D, 2},   {0xA790, 0xA792, 2},
    {0xA796, 0xA7AA, 2},   {0xA7AB, 0xA7AE, 1},   {0xA7B0, 0xA7B4, 1},   {0xA7B6, 0xA7C4, 2},
    {0xA7C5, 0xA7C7, 1},   {0xA7C9, 0xA7C9, 1},   {0xA7D0, 0xA7D0, 1},   {0xA7D6, 0xA7D8, 2},
    {0xA7F5, 0xA7F5, 1},   {0xFF21, 0xFF3A, 1},   {0x10400, 0x10427, 1}, {0x104B0, 0x104D3, 1},
    {0x10570, 0x1057A, 1}, {0x1057C, 0x1058A, 1}, {0x1058C, 0x10592, 1}, {0x10594, 0x10595, 1},
    {0x10C80, 0x10CB2, 1}, {0x118A0, 0x118BF, 1}, {0x16E40, 0x16E5F, 1}, {0x1D400, 0x1D419, 1},
    {0x1D434, 0x1D44D, 1}, {0x1D468, 0x1D481, 1}, {0x1D49C, 0x1D49E, 2}, {0x1D49F, 0x1D49F, 1},
    {0x1D4A2, 0x1D4A2, 1}, {0x1D4A5, 0x1D4A6, 1}, {0x1D4A9, 0x1D4AC, 1}, {0x1D4AE, 0x1D4B5, 1},
    {0x1D4D0, 0x1D4E9, 1}, {0x1D504, 0x1D505, 1}, {0x1D507, 0x1D50A, 1}, {0x1D50D, 0x1D514, 1},
    {0x1D516, 0x1D51C, 1}, {0x1D538, 0x1D539, 1}, {0x1D53B, 0x1D53E, 1}, {0x1D540, 0x1D544, 1},
    {0x1D546, 0x1D546, 1}, {0x1D54A, 0x1D550, 1}, {0x1D56C, 0x1D585, 1}, {0x1D5A0, 0x1D5B9, 1},
    {0x1D5D4, 0x1D5ED, 1}, {0x1D608, 0x1D621, 1}, {0x1D63C, 0x1D655, 1}, {0x1D670, 0x1D689, 1},
    {0x1D6A8, 0x1D6C0, 1}, {0x1D6E2, 0x1D6FA, 1}, {0x1D71C, 0x1D734, 1}, {0x1D756, 0x1D76E, 1},
    {0x1D790, 0x1D7A8, 1}, {0x1D7CA, 0x1D7CA, 1}, {0x1E900, 0x1E921, 1}, {0x1F130, 0x1F149, 1},
    {0x1F150, 0x1F169, 1}, {0x1F170, 0x1F189, 1}};

// ASCII is answered directly. Otherwise upper_bound finds the first run starting after cp, so the
// run just before it is the only one that can hold cp. With stride 2 only every other code point
// counts: in a run from first to first+4, only first, first+2 and first+4 are uppercase.
bool is_uppercase(char32_t cp) {
    if (cp < 0x80) {
        return cp >= 'A' && cp <= 'Z';
    }
    const auto* end = std::end(kUppercaseRuns);
    const auto* run =
        std::upper_bound(std::begin(kUppercaseRuns), end, cp,
                         [](char32_t c, const UppercaseRun& r) { return c < r.first; });
    if (run == std::begin(kUppercaseRuns)) {
        return false;
    }
    --run;
    return cp <= run->last && (cp - run->first) % run->stride == 0;
}

struct CodePoint {
    char32_t value;
    size_t len;
};
// Lies beyond every run's last value, so is_uppercase never reports it as uppercase.
constexpr char32_t kNotACharacter = 0xFFFFFFFF;

// A byte that starts no valid sequence is a character of its own and never uppercase.
CodePoint next_code_point(std::string_view s, size_t i) {
    // Bytes 0x80–0xC1 (continuation bytes and overlong two-byte leads) and 0xF5 and above start no
    // sequence. Every other lead gives the sequence length.
    auto lead = static_cast<uint8_t>(s[i]);
    size_t len = lead < 0x80   ? 1
                 : lead < 0xC2 ? 0
                 : lead < 0xE0 ? 2
                 : lead < 0xF0 ? 3
                 : lead < 0xF5 ? 4
                               : 0;
    // A sequence cut short by the end of the string also counts as one invalid byte.
    if (len == 0 || i + len > s.size()) {
        return {kNotACharacter, 1};
    }
    // The mask keeps the lead's payload bits: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
        auto next = static_cast<uint8_t>(s[i + k]);
        // A byte that is not a continuation invalidates only the lead. The next call starts again
        // at that byte.
        if ((next & 0xC0) != 0x80) {
            return {kNotACharacter, 1};
        }
        cp = cp << 6 | (next & 0x3Fu);
    }
    return {cp, len};
}

// enableWallpaper gives enable-wallpaper; a non-ASCII uppercase letter gets its hyphen but keeps
// its case, and the first character is never touched.
std::string kebab_case(std::string_view key) {
    // The first character is copied as it is even when uppercase, so "URLPath" gives "U-r-l-path".
    // A multi-byte uppercase letter gets its hyphen and is then copied unchanged by the shared
    // append below.
    std::string out;
    out.reserve(key.size() + 4);
    for (size_t i = 0; i < key.size();) {
        CodePoint cp = next_code_point(key, i);
        if (i > 0 && is_uppercase(cp.value)) {
            out += '-';
            if (cp.len == 1) {
                // A one-byte uppercase code point can only be ASCII A–Z here, so subtracting 'A'
                // lowers it.
                out += static_cast<char>(key[i] - 'A' + 'a');
                i += 1;
                continue;
            }
        }
        out.append(key.substr(i, cp.len));
        i += cp.len;
    }
    return out;
}

// Null values drop out. Two keys that kebab to the same name keep whichever one is iterated later:
// "foo-bar" and "fooBar" both become "foo-bar", and the value of "fooBar", which sorts second,
// wins.
TextMap guacd_params_from(const json& object) {
    TextMap out;
    for (const auto& [key, value] : object.items()) {
        if (auto param = guacd_param_text(value)) {
            out.insert_or_assign(kebab_case(key), std::move(*param));
        }
    }
    return out;
}

// Keys keep their given spelling. Arrays, objects and null are dropped, unlike guacd parameters,
// which keep arrays and objects as text.
TextMap db_params_from(const json& object) {
    TextMap out;
    for (const auto& [key, value] : object.items()) {
        if (auto param = scalar_text(value)) {
            out.insert_or_assign(key, std::move(*param));
        }
    }
    return out;
}

// Accepts an optional leading '+' followed by decimal digits only. "+8080" gives 8080, while "-1",
// " 80", "" and "70000" give none. The check inside the loop stops long inputs before uint32 can
// overflow.
std::optional<uint16_t> decimal_port(std::string_view digits) {
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(port);
}

// ---- ConnectAsSettings' reader ----

tl::expected<bool, std::string> read_flag(const json* value, std::string_view field) {
    // A missing flag means false. A present flag must be a real boolean; 0, 1 or "true" is an
    // error.
    if (value == nullptr) {
        return false;
    }
    if (!value->is_boolean()) {
        return tl::make_unexpected(fmt::format(
            "invalid type: {}, expected a boolean for field `{}`", json_type_name(*value), field));
    }
    return value->get<bool>();
}

// Both missing and null mean no key; any other non-string is an error naming the field.
tl::expected<std::optional<std::string>, std::string> read_key(const json* value) {
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        return tl::make_unexpected(fmt::format(
            "invalid type: {}, expected a string or null for field `ostrel_private_key`",
            json_type_name(*value)));
    }
    return value->get<std::string>();
}

// Reads in the order user, host, key and reports only the first failure. The result is filled only
// after all three succeed.
tl::expected<ConnectAsSettings, std::string> read_connect_as_fields(const json* user,
                                                                    const json* host,
                                                                    const json* key) {
    ConnectAsSettings out;
    auto user_flag = read_flag(user, "allow_supply_user");
    if (!user_flag) {
        return tl::make_unexpected(user_flag.error());
    }
    auto host_flag = read_flag(host, "allow_supply_host");
    if (!host_flag) {
        return tl::make_unexpected(host_flag.error());
    }
    auto private_key = read_key(key);
    if (!private_key) {
        return tl::make_unexpected(private_key.error());
    }
    out.allow_supply_user = *user_flag;
    out.allow_supply_host = *host_flag;
    out.ostrel_private_key = std::move(*private_key);
    return out;
}

// ---- Channel::create's steps ----

// Every message of construction names the channel the same way.
struct LogContext {
    // References into the caller's strings; a LogContext must not outlive the ChannelInputs it was
    // built from.
    const std::string& channel_id;
    const std::string& conversation_id;
};

// Full setting dumps need both the program's verbose switch and the debug log level.
bool verbose_debug() {
    return is_verbose_logging() && platform::log::level_enabled(platform::log::Level::Debug);
}

std::string optional_text_form(const std::optional<std::string>& value) {
    return text::optional_form(value, [](const std::string& s) { return text::quoted(s); });
}

std::string optional_port_form(const std::optional<uint16_t>& value) {
    return text::optional_form(value, [](uint16_t p) { return std::to_string(p); });
}

// Calls fn once for every piece, empty ones included: "a,,b" gives "a", "", "b", and an empty list
// gives one empty piece.
template <class Fn>
void for_each_comma_piece(std::string_view list, Fn&& fn) {
    while (true) {
        size_t comma = list.find(',');
        fn(list.substr(0, comma));
        if (comma == std::string_view::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

// A non-string list is ignored. Blank host entries are skipped after trimming, and pieces
// parse_port rejects are dropped. A checker is made only when at least one host or port survives,
// so "allowed_hosts": " , " alone yields none.
std::optional<NetworkChecker> network_checker_from(const ProtocolSettings& settings) {
    std::vector<std::string> hosts;
    std::vector<uint16_t> ports;
    if (const std::string* list = as_string(find_key(settings, "allowed_hosts"))) {
        for_each_comma_piece(*list, [&](std::string_view piece) {
            std::string_view host = text::trim_unicode_space(piece);
            if (!host.empty()) {
                hosts.emplace_back(host);
            }
        });
    }
    if (const std::string* list = as_string(find_key(settings, "allowed_ports"))) {
        for_each_comma_piece(*list, [&](std::string_view piece) {
            if (auto port = parse_port(piece)) {
                ports.push_back(*port);
            }
        });
    }
    if (hosts.empty() && ports.empty()) {
        return std::nullopt;
    }
    return NetworkChecker::create(hosts, std::move(ports));
}

// Three distinct failures: missing, not a string, and unknown text. Each one is logged and
// returned as the error.
tl::expected<ConversationType, std::string> read_conversation_type(const ProtocolSettings& settings,
                                                                   const LogContext& c) {
    const json* value = find_key(settings, "conversationType");
    if (value == nullptr) {
        VQ_ERROR(kChannelCoreTarget,
                 "No specific protocol defined (conversationType missing). Erroring out. "
                 "(channel_id: {}, conversation_id: {})",
                 c.channel_id, c.conversation_id);
        return tl::make_unexpected(
            std::string("No specific protocol defined (conversationType missing)"));
    }
    if (!value->is_string()) {
        VQ_ERROR(kChannelCoreTarget,
                 "conversationType is not a string. Erroring out. (channel_id: {}, "
                 "conversation_id: {})",
                 c.channel_id, c.conversation_id);
        return tl::make_unexpected(std::string("conversationType is not a string"));
    }
    const auto& given = value->get_ref<const std::string&>();
    auto type = conversation_type_from_text(given);
    if (!type) {
        VQ_ERROR(kChannelCoreTarget,
                 "Invalid conversationType string. Erroring out. (channel_id: {}, "
                 "conversation_id: {}, protocol_type: {})",
                 c.channel_id, c.conversation_id, given);
        return tl::make_unexpected(fmt::format("Invalid conversationType string: {}", given));
    }
    return *type;
}

// What the settings decide for the channel, before the record exists.
struct ProtocolPlan {
    // PortForward is only a starting value; every branch of plan_protocol sets the protocol it
    // chose.
    ActiveProtocol active_protocol = ActiveProtocol::PortForward;
    ProtocolState protocol_state;
    std::optional<std::string> local_listen_addr;
    std::optional<std::string> guacd_host;
    std::optional<uint16_t> guacd_port;
    std::optional<std::string> proxy_host;
    std::optional<uint16_t> proxy_port;
    // Set only on the guacd path.
    std::optional<ConversationType> handler_protocol;
    TextMap guacd_params;
    TextMap db_params;
    // Null for the database proxy, the Python handler, guacd, and a client port forward that lacks
    // a host or a port.
    std::shared_ptr<const TunnelProtocol> tunnel_protocol;
};

struct PlanInputs {
    const ProtocolSettings& settings;
    ConversationType type;
    const std::string& type_text;  // as the setting holds it ("postgres" stays "postgres")
    // True when allowed_hosts or allowed_ports yielded a checker. On its own it switches a tunnel
    // to SOCKS5.
    bool has_network_checker;
    bool server_mode;
    bool has_python_handler_tx;
    LogContext log;
};

// A "proxy" object wins over "host", and a "proxy" that is not an object falls through to "host".
// A missing or wrongly typed member leaves that half empty, and a port that is not an integer in
// 0–65535 also gives none.
void read_proxy_target(const PlanInputs& in, ProtocolPlan& plan) {
    const LogContext& c = in.log;
    const json* proxy = find_key(in.settings, "proxy");
    const json* host = find_key(in.settings, "host");
    if (proxy != nullptr && proxy->is_object()) {
        plan.proxy_host = string_value(member(proxy, "proxy_host"));
        plan.proxy_port = port_from_json_number(member(proxy, "proxy_port"));
        VQ_DEBUG(kChannelCoreTarget,
                 "Parsed proxy settings from 'proxy' block: host={}, port={} (channel_id: {}, "
                 "conversation_id: {})",
                 optional_text_form(plan.proxy_host), optional_port_form(plan.proxy_port),
                 c.channel_id, c.conversation_id);
    } else if (host != nullptr && host->is_object()) {
        plan.proxy_host = string_value(member(host, "hostName"));
        plan.proxy_port = port_from_json_number(member(host, "port"));
        VQ_DEBUG(kChannelCoreTarget,
                 "Parsed proxy settings from 'host' block (tunnel target): host={}, port={} "
                 "(channel_id: {}, conversation_id: {})",
                 optional_text_form(plan.proxy_host), optional_port_form(plan.proxy_port),
                 c.channel_id, c.conversation_id);
    }
}

// databaseType is read only for a "database" tunnel, defaulting to "mysql". Otherwise the
// conversation type's text names it, so an ssh type with a "host" block gets "ssh". "protocol" is
// written after db_params is copied, so it replaces any given value. A db_params that is not an
// object is ignored.
void plan_database_proxy(const PlanInputs& in, bool is_database, bool has_proxy_config,
                         ProtocolPlan& plan) {
    const LogContext& c = in.log;
    plan.active_protocol = ActiveProtocol::DatabaseProxy;
    plan.protocol_state = DatabaseProxyState{};
    std::string database_type =
        is_database ? string_value(find_key(in.settings, "databaseType")).value_or("mysql")
                    : std::string(to_string(in.type));
    VQ_DEBUG(kChannelCoreTarget,
             "Configuring for DatabaseProxy protocol (channel_id: {}, conversation_id: {}, "
             "tunnelType: {}, databaseType: {}, conversationType: {}, has_proxy_config: {})",
             c.channel_id, c.conversation_id, is_database ? "database" : "none", database_type,
             in.type_text, has_proxy_config);
    read_proxy_target(in, plan);
    const json* db_params = find_key(in.settings, "db_params");
    if (db_params == nullptr) {
        VQ_WARN(kChannelCoreTarget,
                "DatabaseProxy: 'db_params' block not found in protocol_settings (channel_id: {}, "
                "conversation_id: {})",
                c.channel_id, c.conversation_id);
    } else if (db_params->is_object()) {
        plan.db_params = db_params_from(*db_params);
        plan.db_params.insert_or_assign("protocol", database_type);
        VQ_DEBUG(kChannelCoreTarget,
                 "Parsed db_params for DatabaseProxy (channel_id: {}, conversation_id: {}, "
                 "protocol: {})",
                 c.channel_id, c.conversation_id, database_type);
    }
}

// guacd host and port come only from an object-valued "guacd" block. A missing block, or one that
// is not an object, leaves both empty.
void read_guacd_block(const PlanInputs& in, ProtocolPlan& plan) {
    const LogContext& c = in.log;
    const json* guacd = find_key(in.settings, "guacd");
    if (guacd == nullptr) {
        if (verbose_debug()) {
            VQ_DEBUG(kChannelCoreTarget,
                     "No dedicated 'guacd' block found in protocol_settings. Guacd server "
                     "host/port might come from guacd_params or defaults. (channel_id: {}, "
                     "conversation_id: {})",
                     c.channel_id, c.conversation_id);
        }
        return;
    }
    if (verbose_debug()) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Found 'guacd' block in protocol_settings: {} (channel_id: {}, "
                 "conversation_id: {})",
                 redacted_form(*guacd), c.channel_id, c.conversation_id);
    }
    if (!guacd->is_object()) {
        VQ_WARN(kChannelCoreTarget,
                "'guacd' block was not a JSON Object. (channel_id: {}, conversation_id: {})",
                c.channel_id, c.conversation_id);
        return;
    }
    plan.guacd_host = string_value(member(guacd, "guacd_host"));
    plan.guacd_port = port_from_json_number(member(guacd, "guacd_port"));
    VQ_DEBUG(kChannelCoreTarget,
             "Parsed from dedicated 'guacd' settings block. (channel_id: {}, conversation_id: {})",
             c.channel_id, c.conversation_id);
}

// "protocol" is written last, so a "protocol" key in guacd_params never survives. Postgresql
// becomes "postgres" and mariadb becomes "mysql". A guacd_params that is not an object leaves the
// map empty and sets no protocol.
void read_guacd_params(const PlanInputs& in, ProtocolPlan& plan) {
    const LogContext& c = in.log;
    const json* params = find_key(in.settings, "guacd_params");
    if (params == nullptr) {
        VQ_DEBUG(kChannelCoreTarget,
                 "'guacd_params' key not found in protocol_settings. (channel_id: {}, "
                 "conversation_id: {})",
                 c.channel_id, c.conversation_id);
        return;
    }
    VQ_DEBUG(kChannelCoreTarget,
             "Found 'guacd_params' in protocol_settings. (channel_id: {}, conversation_id: {})",
             c.channel_id, c.conversation_id);
    if (verbose_debug()) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Raw guacd_params value for direct processing. (channel_id: {}, "
                 "conversation_id: {}, guacd_params_value: {})",
                 c.channel_id, c.conversation_id, redacted_form(*params));
    }
    if (!params->is_object()) {
        VQ_ERROR(kChannelCoreTarget,
                 "guacd_params was not a JSON object. Value type: {} (channel_id: {}, "
                 "conversation_id: {})",
                 json_type_name(*params), c.channel_id, c.conversation_id);
        return;
    }
    plan.guacd_params = guacd_params_from(*params);
    if (verbose_debug()) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Populated guacd_params map directly from JSON Value. (channel_id: {}, "
                 "conversation_id: {})",
                 c.channel_id, c.conversation_id);
    }
    std::string_view protocol_name = guacd_protocol_name(in.type);
    plan.guacd_params.insert_or_assign("protocol", std::string(protocol_name));
    VQ_DEBUG(kChannelCoreTarget,
             "Set guacd protocol name from ConversationType (channel_id: {}, conversation_id: {}, "
             "guacd_protocol_name: {})",
             c.channel_id, c.conversation_id, protocol_name);
}

// Reads the block before the params; the two fill separate fields, so their order changes only the
// sequence of log lines.
void plan_guacd(const PlanInputs& in, ProtocolPlan& plan) {
    plan.active_protocol = ActiveProtocol::Guacd;
    plan.protocol_state = GuacdState{};
    plan.handler_protocol = in.type;
    VQ_DEBUG(kChannelCoreTarget,
             "Configuring for GuacD protocol (channel_id: {}, conversation_id: {}, "
             "protocol_type: {})",
             in.log.channel_id, in.log.conversation_id, in.type_text);
    read_guacd_block(in, plan);
    read_guacd_params(in, plan);
}

// Only server mode takes a listen address from the settings, and only when it is a string.
std::optional<std::string> local_listen_addr_from(const PlanInputs& in) {
    return in.server_mode ? string_value(find_key(in.settings, "local_listen_addr")) : std::nullopt;
}

void plan_socks5(const PlanInputs& in, ProtocolPlan& plan) {
    VQ_DEBUG(kChannelCoreTarget,
             "Configuring for SOCKS5 protocol (Tunnel type with network rules or socks_mode) "
             "(channel_id: {}, conversation_id: {})",
             in.log.channel_id, in.log.conversation_id);
    plan.active_protocol = ActiveProtocol::Socks5;
    plan.protocol_state = Socks5State{};
    plan.local_listen_addr = local_listen_addr_from(in);
    // A SOCKS5 plan carries no target; the channel is always given a SOCKS5 protocol object.
    plan.tunnel_protocol = std::make_shared<Socks5Protocol>();
}

// A client port forward without its own target takes guacd's host and port.
void apply_guacd_fallback(const PlanInputs& in, std::string_view label, PortForwardState& target) {
    // Nothing to fill when both are already set.
    if (target.target_host && target.target_port) {
        return;
    }
    const json* guacd = find_key(in.settings, "guacd");
    if (guacd == nullptr || !guacd->is_object()) {
        return;
    }
    if (!target.target_host) {
        if (const std::string* host = as_string(member(guacd, "guacd_host"))) {
            // The guacd host is trimmed, unlike target_host, which is taken as it stands.
            target.target_host = std::string(text::trim_unicode_space(*host));
        }
    }
    if (!target.target_port) {
        target.target_port = port_from_json_number(member(guacd, "guacd_port"));
    }
    VQ_DEBUG(kChannelCoreTarget,
             "Extracted target from guacd field ({}): host={}, port={} (channel_id: {}, "
             "conversation_id: {})",
             label, optional_text_form(target.target_host), optional_port_form(target.target_port),
             in.log.channel_id, in.log.conversation_id);
}

void plan_port_forward(const PlanInputs& in, ProtocolPlan& plan) {
    VQ_DEBUG(kChannelCoreTarget,
             "Configuring for PortForward protocol (Tunnel type) (channel_id: {}, "
             "conversation_id: {})",
             in.log.channel_id, in.log.conversation_id);
    plan.active_protocol = ActiveProtocol::PortForward;
    PortForwardState target;
    // In server mode the protocol gets an empty host and port 0 and no target is read, so the
    // state stays an empty PortForwardState.
    if (in.server_mode) {
        plan.local_listen_addr = local_listen_addr_from(in);
        plan.tunnel_protocol = std::make_shared<PortForwardProtocol>(std::string(), 0);
    } else {
        target.target_host = string_value(find_key(in.settings, "target_host"));
        // target_port may be a JSON integer or a decimal string such as "5432".
        target.target_port = port_from_value(find_key(in.settings, "target_port"));
        apply_guacd_fallback(in, "tunnel connections", target);
        // Without both host and port no protocol object is made. The state still records whichever
        // half was found.
        if (target.target_host && target.target_port) {
            plan.tunnel_protocol =
                std::make_shared<PortForwardProtocol>(*target.target_host, *target.target_port);
        }
    }
    plan.protocol_state = std::move(target);
}

tl::expected<void, std::string> plan_python_handler(const PlanInputs& in, ProtocolPlan& plan) {
    VQ_DEBUG(kChannelCoreTarget,
             "Configuring for PythonHandler protocol (channel_id: {}, conversation_id: {})",
             in.log.channel_id, in.log.conversation_id);
    if (!in.has_python_handler_tx) {
        return tl::make_unexpected(fmt::format(
            "PythonHandler protocol requires python_handler_tx to be set (channel_id: {})",
            in.log.channel_id));
    }
    plan.active_protocol = ActiveProtocol::PythonHandler;
    plan.protocol_state = PythonHandlerState{};
    return {};
}

// Order of choice: a database tunnel or any "proxy"/"host" key comes first, then the Python
// handler, then any non-tunnel type goes to guacd. A tunnel becomes SOCKS5 with a network checker
// or a true socks_mode, and a port forward otherwise. For example, type "ssh" with a "host" key
// plans a database proxy.
tl::expected<ProtocolPlan, std::string> plan_protocol(const PlanInputs& in) {
    ProtocolPlan plan;
    const json* tunnel_type = find_key(in.settings, "tunnelType");
    bool is_database = tunnel_type != nullptr && tunnel_type->is_string() &&
                       tunnel_type->get_ref<const std::string&>() == "database";
    // Presence alone counts, so "host": null still selects the database proxy.
    bool has_proxy_config = in.settings.count("proxy") != 0 || in.settings.count("host") != 0;
    if (is_database || has_proxy_config) {
        plan_database_proxy(in, is_database, has_proxy_config, plan);
    } else if (in.type == ConversationType::PythonHandler) {
        auto ok = plan_python_handler(in, plan);
        if (!ok) {
            return tl::make_unexpected(ok.error());
        }
    } else if (in.type != ConversationType::Tunnel) {
        plan_guacd(in, plan);
    } else {
        const json* socks_mode = find_key(in.settings, "socks_mode");
        // socks_mode must be a real true boolean; the string "true" does not count.
        bool wants_socks =
            socks_mode != nullptr && socks_mode->is_boolean() && socks_mode->get<bool>();
        if (in.has_network_checker || wants_socks) {
            plan_socks5(in, plan);
        } else {
            plan_port_forward(in, plan);
        }
    }
    return plan;
}

// Missing settings give a default-constructed ConnectAsSettings. Settings that are present but
// malformed fail the channel's creation, and the error carries the deserializer's message.
tl::expected<ConnectAsSettings, std::string> read_connect_as(const ProtocolSettings& settings,
                                                             const LogContext& c) {
    const json* value = find_key(settings, "connect_as_settings");
    if (value == nullptr) {
        VQ_DEBUG(kChannelCoreTarget,
                 "'connect_as_settings' key not found in protocol_settings. Using default. "
                 "(channel_id: {}, conversation_id: {})",
                 c.channel_id, c.conversation_id);
        return ConnectAsSettings{};
    }
    VQ_DEBUG(kChannelCoreTarget,
             "Found 'connect_as_settings' in protocol_settings. (channel_id: {}, conversation_id: "
             "{})",
             c.channel_id, c.conversation_id);
    if (verbose_debug()) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Raw connect_as_settings value. (channel_id: {}, conversation_id: {}, cas_value: "
                 "{})",
                 c.channel_id, c.conversation_id, redacted_form(*value));
    }
    auto settings_read = ConnectAsSettings::deserialize(*value);
    if (!settings_read) {
        VQ_ERROR(kChannelCoreTarget,
                 "CRITICAL: Failed to deserialize connect_as_settings: {}. Value was: {} "
                 "(channel_id: {}, conversation_id: {})",
                 settings_read.error(), redacted_form(*value), c.channel_id, c.conversation_id);
        return tl::make_unexpected(
            fmt::format("Failed to deserialize connect_as_settings: {}", settings_read.error()));
    }
    VQ_DEBUG(kChannelCoreTarget,
             "Successfully deserialized connect_as_settings into ConnectAsSettings struct. "
             "(channel_id: {}, conversation_id: {})",
             c.channel_id, c.conversation_id);
    if (verbose_debug()) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Final connect_as_settings. (channel_id: {}, conversation_id: {}, "
                 "final_connect_as_settings: {})",
                 c.channel_id, c.conversation_id, settings_read->debug());
    }
    return settings_read;
}

// Process-wide default services. The mutex lets the set and copy functions below run from any
// thread.
struct ServicesSlot {
    std::mutex mu;
    ChannelServices services;
};

ServicesSlot& services_slot() {
    static ServicesSlot slot;
    return slot;
}

}  // namespace

std::optional<ConversationType> conversation_type_from_text(std::string_view text) {
    // Alias accepted alongside "postgresql"; to_string of the result gives back "postgresql".
    if (text == "postgres") {
        return ConversationType::Postgresql;
    }
    auto it = std::find(kConversationTexts.begin(), kConversationTexts.end(), text);
    if (it == kConversationTexts.end()) {
        return std::nullopt;
    }
    // The index found in the table is the enum value, so the table's order defines the mapping.
    return static_cast<ConversationType>(it - kConversationTexts.begin());
}

std::string_view to_string(ConversationType type) {
    // at() throws for a value outside the table instead of reading past it.
    return kConversationTexts.at(static_cast<size_t>(type));
}

// guacd expects "postgres" for postgresql and "mysql" for mariadb; every other type is named by
// its own text.
std::string_view guacd_protocol_name(ConversationType type) {
    switch (type) {
        case ConversationType::Postgresql:
            return "postgres";
        case ConversationType::Mariadb:
            return "mysql";
        default:
            return to_string(type);
    }
}

// Only integral JSON numbers count. A float such as 8080.0, a string, a negative number or
// anything above 65535 gives none.
std::optional<uint16_t> port_from_json_number(const nlohmann::json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        auto n = value->get<uint64_t>();
        return n <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(n)) : std::nullopt;
    }
    if (value->is_number_integer()) {
        auto n = value->get<int64_t>();
        return n >= 0 && n <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(n))
                                    : std::nullopt;
    }
    return std::nullopt;
}

// Also accepts text such as "8080" through decimal_port; anything else goes to the numeric reader.
std::optional<uint16_t> port_from_value(const nlohmann::json* value) {
    if (const std::string* digits = as_string(value)) {
        return decimal_port(*digits);
    }
    return port_from_json_number(value);
}

tl::expected<ConnectAsSettings, std::string> ConnectAsSettings::deserialize(
    const nlohmann::json& value) {
    // A parsed JSON object keeps one entry per key, so a repeated field cannot reach this reader.
    if (value.is_object()) {
        // A missing member arrives as null, which read_flag and read_key turn into their defaults.
        return read_connect_as_fields(member(&value, "allow_supply_user"),
                                      member(&value, "allow_supply_host"),
                                      member(&value, "ostrel_private_key"));
    }
    // The positional form is [allow_supply_user, allow_supply_host, ostrel_private_key]. Its
    // length must be exactly three, and null elements take the same defaults as missing members.
    if (value.is_array()) {
        if (value.size() != 3) {
            return tl::make_unexpected(
                fmt::format("invalid length {}, expected an array of 3 elements", value.size()));
        }
        return read_connect_as_fields(&value[0], &value[1], &value[2]);
    }
    return tl::make_unexpected(
        fmt::format("invalid type: {}, expected struct ConnectAsSettings", json_type_name(value)));
}

// Never prints the key itself, only whether one is present.
std::string ConnectAsSettings::debug() const {
    return text::RecordForm("ConnectAsSettings")
        .field("allow_supply_user", allow_supply_user ? "true" : "false")
        .field("allow_supply_host", allow_supply_host ? "true" : "false")
        .field("ostrel_private_key",
               ostrel_private_key ? "Some(" + text::quoted("[redacted]") + ")" : "None")
        .str();
}

void set_default_channel_services(ChannelServices services) {
    auto& slot = services_slot();
    // The lock makes a replacement atomic with respect to default_channel_services' copy.
    std::lock_guard lock(slot.mu);
    slot.services = std::move(services);
}

// Returns a copy, so callers hold no reference into the slot once the lock is released.
ChannelServices default_channel_services() {
    auto& slot = services_slot();
    std::lock_guard lock(slot.mu);
    return slot.services;
}

Channel::Channel(WebRtcDataChannel data_channel, BufferPool pool,
                 platform::async::UnboundedSender<std::pair<uint32_t, std::string>> closed_tx)
    : webrtc(std::move(data_channel)),
      buffer_pool(std::move(pool)),
      conn_closed_tx(std::move(closed_tx)) {}

// All validation (conversation type, protocol plan, connect-as settings) runs before any queue or
// Channel is created, so a failure allocates nothing. The Channel is returned behind a unique_ptr
// and owned by the caller.
tl::expected<std::unique_ptr<Channel>, std::string> Channel::create(ChannelInputs inputs) {
    const LogContext log{inputs.channel_id, inputs.conversation_id};
    VQ_DEBUG(kChannelCoreTarget, "Channel::new called (channel_id: {}, conversation_id: {})",
             log.channel_id, log.conversation_id);
    if (verbose_debug()) {
        VQ_DEBUG(kChannelCoreTarget,
                 "Initial protocol_settings received by Channel::new (channel_id: {}, "
                 "conversation_id: {})",
                 log.channel_id, log.conversation_id);
    }
    const ProtocolSettings& settings = inputs.protocol_settings;
    // Built before the plan, because whether it exists decides SOCKS5 for tunnels.
    std::optional<NetworkChecker> network_checker = network_checker_from(settings);

    auto type = read_conversation_type(settings, log);
    if (!type) {
        return tl::make_unexpected(type.error());
    }
    // at() cannot throw here: read_conversation_type has already proved the key present and a
    // string.
    const PlanInputs plan_inputs{settings,
                                 *type,
                                 settings.at("conversationType").get_ref<const std::string&>(),
                                 network_checker.has_value(),
                                 inputs.server_mode,
                                 inputs.python_handler_tx.has_value(),
                                 log};
    auto plan = plan_protocol(plan_inputs);
    if (!plan) {
        return tl::make_unexpected(plan.error());
    }
    auto connect_as = read_connect_as(settings, log);
    if (!connect_as) {
        return tl::make_unexpected(connect_as.error());
    }

    // The sender goes into the Channel's constructor and the receiver is stored below as
    // conn_closed_rx, so both ends belong to the same channel.
    auto [closed_tx, closed_rx] =
        platform::async::unbounded_channel<std::pair<uint32_t, std::string>>();
    // The queue of accepted server-mode connections holds at most 32 entries.
    auto [server_tx, server_rx] = platform::async::bounded_channel<AcceptedConnection>(32);
    std::unique_ptr<Channel> ch(new Channel(
        std::move(inputs.webrtc), BufferPool::create(kBufferPoolConfig), std::move(closed_tx)));
    ch->runtime = std::move(inputs.runtime);
    ch->receive_queue.emplace(std::move(inputs.receive_queue));
    ch->receive_queue_sender = std::move(inputs.receive_queue_sender);
    ch->channel_id = inputs.channel_id;
    ch->conversation_id = inputs.conversation_id;
    ch->network_checker = std::move(network_checker);
    ch->shutdown_notify = std::move(inputs.shutdown_notify);
    ch->local_listen_addr = std::move(plan->local_listen_addr);
    ch->server_conn_tx.emplace(std::move(server_tx));
    ch->server_conn_rx.emplace(std::move(server_rx));
    ch->protocol_state = std::move(plan->protocol_state);
    ch->tunnel_protocol = std::move(plan->tunnel_protocol);
    ch->guacd_host = std::move(plan->guacd_host);
    ch->connect_as_settings = std::move(*connect_as);
    // The parameter maps are wrapped in AsyncShared so that later steps take a lock before reading
    // or rewriting them.
    ch->guacd_params = AsyncShared<TextMap>(std::move(plan->guacd_params));
    ch->proxy_host = std::move(plan->proxy_host);
    ch->db_params = AsyncShared<TextMap>(std::move(plan->db_params));
    ch->handler_registry = std::move(inputs.handler_registry);
    ch->conn_closed_rx.emplace(std::move(closed_rx));
    ch->client_version = std::move(inputs.client_version);
    ch->fragment_buffers =
        std::make_shared<Reassembler>(ReassemblyContext{inputs.channel_id, inputs.conversation_id});
    ch->python_handler_tx = std::move(inputs.python_handler_tx);
    ch->handler_event_tx = std::move(inputs.handler_event_tx);
    ch->handler_hook = std::move(inputs.handler_hook);
    // Channels created without timeouts get a default-constructed TunnelTimeouts.
    ch->timeouts = inputs.timeouts.value_or(TunnelTimeouts{});
    ch->guacd_port = plan->guacd_port;
    ch->proxy_port = plan->proxy_port;
    ch->capabilities = inputs.capabilities;
    ch->server_mode = inputs.server_mode;
    ch->active_protocol = plan->active_protocol;
    ch->handler_protocol = plan->handler_protocol;
    // Copies the services set at this moment; later calls to set_default_channel_services do not
    // reach this channel.
    ch->services = default_channel_services();
    VQ_DEBUG(kChannelCoreTarget,
             "Channel initialized (channel_id: {}, conversation_id: {}, server_mode: {}, "
             "capabilities: {})",
             ch->channel_id, ch->conversation_id, ch->server_mode, to_string(ch->capabilities));
    return ch;
}

}  // namespace velmora_qor_webrtc::channel
