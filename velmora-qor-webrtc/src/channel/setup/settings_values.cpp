/*
 * Reads protocol-settings values and turns them into texts. It holds pointer helpers that return
 * null for absent keys or wrong kinds, a compact JSON writer for redacted log forms, the
 * conversions that build the guacd and database parameter maps, and the decimal port parser.
 * redacted_form and the parameter builders share number_text, so a number reads the same in a log
 * line as in a parameter.
 */
#include "velmora-qor-webrtc/src/channel/setup/settings_values.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/setup/kebab_case.hpp"
#include "velmora-qor-webrtc/src/channel/setup/redaction.hpp"

namespace velmora_qor_webrtc::channel::setup {

using nlohmann::json;

namespace {

// Integers in decimal; floats in the shortest form that reads back (a whole number keeps ".0"),
// which is what a standard JSON writer produces and nlohmann's "1e+16" is not.
std::string number_text(const json& value) {
    // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
    // values, and reading one above INT64_MAX as int64_t would change it.
    if (value.is_number_unsigned()) {
        return fmt::format("{}", value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return fmt::format("{}", value.get<int64_t>());
    }
    double d = value.get<double>();
    // NaN and the infinities have no JSON form, so they print as null.
    return std::isfinite(d) ? platform::text::float_debug(d) : std::string("null");
}

void append_json_string(std::string& out, const std::string& s) {
    // Compact and with non-ASCII kept as it is; invalid UTF-8 is replaced instead of making dump
    // throw.
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Compact JSON: no spaces, object keys in the ascending byte order the reader keeps them in.
void append_json_text(std::string& out, const json& value) {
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
        // Null, and any other kind nlohmann keeps, is written as null.
        default:
            out += "null";
            return;
    }
}

// Booleans, numbers and strings as parameter texts; nothing for the other kinds.
std::optional<std::string> scalar_text(const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? "true" : "false";
    }
    if (value.is_number()) {
        return number_text(value);
    }
    if (value.is_string()) {
        // Strings come back raw, not quoted, because a parameter takes the text itself.
        return value.get<std::string>();
    }
    return std::nullopt;
}

// Booleans, numbers and strings as themselves; anything else as its JSON text.
void append_param_text(std::string& out, const json& value) {
    if (auto scalar = scalar_text(value)) {
        out += *scalar;
    } else {
        // Arrays, objects and null fall through to JSON text, so a nested [1,2] inside an array
        // keeps its brackets.
        append_json_text(out, value);
    }
}

// Null drops the parameter; an array becomes its elements joined with commas.
std::optional<std::string> guacd_param_text(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    std::string out;
    if (!value.is_array()) {
        append_param_text(out, value);
        return out;
    }
    // Each element is converted on its own, so [1,"a",null] gives "1,a,null": a null element is
    // written as JSON null here rather than dropped. An empty array gives an empty parameter.
    for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_param_text(out, value[i]);
    }
    return out;
}

}  // namespace

const json* find_key(const ProtocolSettings& settings, const std::string& key) {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

const json* member(const json* object, const char* key) {
    if (object == nullptr || !object->is_object()) {
        return nullptr;
    }
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

const std::string* as_string(const json* value) {
    // The pointer points into the JSON value, so it is valid only while that value lives.
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> string_value(const json* value) {
    if (const std::string* s = as_string(value)) {
        return *s;
    }
    return std::nullopt;
}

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

std::string redacted_form(const json& value) {
    std::string out;
    append_json_text(out, redact_json_value(value));
    return out;
}

TextMap guacd_params_from(const json& object) {
    TextMap out;
    for (const auto& [key, value] : object.items()) {
        if (auto param = guacd_param_text(value)) {
            // Two keys that kebab alike collapse into one, and the later in iteration order wins.
            // "enable-wallpaper" sorts before "enableWallpaper", so the value of "enableWallpaper"
            // is the one kept.
            out.insert_or_assign(kebab_case(key), std::move(*param));
        }
    }
    return out;
}

TextMap db_params_from(const json& object) {
    TextMap out;
    for (const auto& [key, value] : object.items()) {
        // Unlike guacd parameters, keys stay as written, and nulls, arrays and objects are
        // dropped.
        if (auto param = scalar_text(value)) {
            out.insert_or_assign(key, std::move(*param));
        }
    }
    return out;
}

std::optional<uint16_t> decimal_port(std::string_view digits) {
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    // Held in 32 bits and checked after each digit, so the running value never passes 655359 and
    // cannot wrap. "65535" passes, "65536" fails at its last digit, "+80" gives 80, and a lone "+"
    // gives none.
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

}  // namespace velmora_qor_webrtc::channel::setup
