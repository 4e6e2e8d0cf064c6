// The decrypted ConnectAs JSON, read strictly: what the peer sealed must mean one thing only, so a
// field given twice (also under two of its names) or of the wrong type refuses the payload.
#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/setup/settings_values.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using nlohmann::json;
using Error = tl::unexpected<std::string>;

// nlohmann keeps the last of two equal member names; the parse callback sees both. Only the
// members the readers look at are judged: the root object and the user object (a member "user"
// of the root, or the third element of a root array).
class DuplicateWatch {
  public:
    // The parser calls this for every event. It always returns true, so nothing is dropped from
    // the parsed value; it only records what it sees.
    bool on_event(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                open(event == json::parse_event_t::object_start);
                break;
            case json::parse_event_t::key:
                on_key(parsed.get<std::string>());
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The container just closed counts as one finished element of its parent array.
                frames_.pop_back();
                element_done();
                break;
            case json::parse_event_t::value:
                element_done();
                break;
        }
        return true;
    }
    const std::optional<std::string>& duplicate() const { return duplicate_; }

  private:
    // One frame per open object or array. last_key tells which member a nested value belongs to,
    // and elements counts the finished items of an array.
    struct Frame {
        bool object;
        bool judged;
        std::set<std::string> keys;
        std::string last_key;
        size_t elements = 0;
    };

    // Only the root and one level below it can be judged, and only objects, because an array frame
    // always gets judged && object as false. Example: in [h, p, {...}], the root array has
    // finished 2 elements when the object opens, so that object is judged. In {"user": {...}},
    // last_key is "user".
    void open(bool object) {
        bool judged = frames_.empty();
        if (frames_.size() == 1) {
            const Frame& root = frames_.back();
            judged = root.object ? root.last_key == "user" : root.elements == 2;
        }
        frames_.push_back({object, judged && object, {}, {}, 0});
    }
    // Only the first duplicate is kept. last_key is updated in every frame so open can decide on
    // nested frames.
    void on_key(std::string key) {
        Frame& top = frames_.back();
        if (top.judged && !top.keys.insert(key).second && !duplicate_) {
            duplicate_ = key;
        }
        top.last_key = std::move(key);
    }
    // An object's member value also arrives here, but only array frames count elements.
    void element_done() {
        if (!frames_.empty() && !frames_.back().object) {
            ++frames_.back().elements;
        }
    }

    std::vector<Frame> frames_;
    std::optional<std::string> duplicate_;
};

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", setup::json_type_name(value), expected);
}

// A JSON null reads as none; the callers leave absent members as none too.
tl::expected<std::optional<std::string>, std::string> optional_text(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        return Error(invalid_type(value, "a string"));
    }
    return value.get<std::string>();
}

// Accepts only non-negative integers up to 65535. A negative or larger integer gets "invalid
// value", and anything else gets "invalid type". Example: 70000 or -1 gives invalid value, while
// 80.0 or "80" gives invalid type.
tl::expected<std::optional<uint16_t>, std::string> optional_port(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (value.is_number_unsigned() && value.get<uint64_t>() <= 65535) {
        return static_cast<uint16_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return Error(fmt::format("invalid value: integer `{}`, expected u16", value.dump()));
    }
    return Error(invalid_type(value, "u16"));
}

struct UserField {
    std::optional<std::string> ConnectAsUser::*field;
    // Each field lists one to three names; one_member skips the empty slots.
    std::array<std::string_view, 3> names;  // empty names unused
};

// The order matters for the array form: element i of a user array is read into kUserFields[i], so
// such an array must have exactly 11 elements in this order.
constexpr std::array<UserField, 11> kUserFields = {{
    {&ConnectAsUser::username, {"username"}},
    {&ConnectAsUser::password, {"password"}},
    {&ConnectAsUser::private_key, {"private_key", "privatekey"}},
    {&ConnectAsUser::private_key_passphrase, {"private_key_passphrase", "privatekeypassphrase"}},
    {&ConnectAsUser::public_key, {"public_key", "publickey"}},
    {&ConnectAsUser::passphrase, {"passphrase"}},
    {&ConnectAsUser::domain, {"domain"}},
    {&ConnectAsUser::connect_database, {"connect_database", "connectDatabase", "connectdatabase"}},
    {&ConnectAsUser::distinguished_name, {"distinguished_name"}},
    {&ConnectAsUser::totp, {"totp"}},
    {&ConnectAsUser::session_token, {"session_token", "sessionToken", "sessiontoken"}},
}};

// The member of `object` under one of `names`; an error when two of them are given.
tl::expected<const json*, std::string> one_member(const json& object,
                                                  std::span<const std::string_view> names) {
    // Checks every alias, and a second hit is an error that names names[0] whichever aliases
    // clashed. Example: {"connectDatabase": "a", "connectdatabase": "b"} gives duplicate field
    // `connect_database`.
    const json* found = nullptr;
    for (std::string_view name : names) {
        if (name.empty()) {
            continue;
        }
        auto it = object.find(std::string(name));
        if (it == object.end()) {
            continue;
        }
        if (found != nullptr) {
            return Error(fmt::format("duplicate field `{}`", names[0]));
        }
        found = &*it;
    }
    return found;
}

// Object members not listed in kUserFields are ignored, and every listed value must be a string or
// null.
tl::expected<ConnectAsUser, std::string> read_user(const json& value) {
    if (!value.is_object() && !value.is_array()) {
        return Error(invalid_type(value, "struct ConnectAsUser"));
    }
    if (value.is_array() && value.size() != kUserFields.size()) {
        return Error(
            fmt::format("invalid length {}, expected struct ConnectAsUser with {} elements",
                        value.size(), kUserFields.size()));
    }
    ConnectAsUser user;
    for (size_t i = 0; i < kUserFields.size(); ++i) {
        const UserField& f = kUserFields[i];
        const json* member = nullptr;
        if (value.is_object()) {
            auto found = one_member(value, f.names);
            if (!found) {
                return Error(found.error());
            }
            member = *found;
        } else {
            member = &value[i];
        }
        // An absent member leaves the field as none.
        if (member == nullptr) {
            continue;
        }
        auto text = optional_text(*member);
        if (!text) {
            return Error(text.error());
        }
        user.*f.field = std::move(*text);
    }
    return user;
}

// The root is either an object or a 3-element array [host, port, user]; any other type is refused.
tl::expected<ConnectAsPayload, std::string> read_payload(const json& value) {
    const json* host = nullptr;
    const json* port = nullptr;
    const json* user = nullptr;
    if (value.is_object()) {
        host = setup::member(&value, "host");
        port = setup::member(&value, "port");
        user = setup::member(&value, "user");
    } else if (value.is_array()) {
        if (value.size() != 3) {
            return Error(
                fmt::format("invalid length {}, expected struct ConnectAsPayload with 3 elements",
                            value.size()));
        }
        host = &value[0];
        port = &value[1];
        user = &value[2];
    } else {
        return Error(invalid_type(value, "struct ConnectAsPayload"));
    }
    ConnectAsPayload out;
    if (host != nullptr) {
        auto text = optional_text(*host);
        if (!text) {
            return Error(text.error());
        }
        out.host = std::move(*text);
    }
    if (port != nullptr) {
        auto number = optional_port(*port);
        if (!number) {
            return Error(number.error());
        }
        out.port = *number;
    }
    // A null user reads as a payload without a user, the same as a missing one.
    if (user != nullptr && !user->is_null()) {
        auto read = read_user(*user);
        if (!read) {
            return Error(read.error());
        }
        out.user = std::move(*read);
    }
    return out;
}

}  // namespace

// The checks run in order: a NUL check, a parse with the duplicate watch, the duplicate check,
// then typed reading. A duplicate refuses the payload even when the JSON itself parsed, and a
// parse error returns the nlohmann exception text.
tl::expected<ConnectAsPayload, std::string> read_connect_as_payload(std::string_view json_text) {
    // The JSON reader takes a NUL byte for the end of the text, so "{}\0{...}" would pass as {}:
    // the payload is read whole or not at all.
    if (const size_t nul = json_text.find('\0'); nul != std::string_view::npos) {
        return Error(fmt::format("ConnectAs payload holds a NUL byte at offset {}", nul));
    }
    DuplicateWatch watch;
    json value;
    try {
        value = json::parse(json_text.begin(), json_text.end(),
                            [&watch](int, json::parse_event_t event, json& parsed) {
                                return watch.on_event(event, parsed);
                            });
    } catch (const json::exception& e) {
        return Error(e.what());
    }
    if (watch.duplicate()) {
        return Error(fmt::format("duplicate field `{}`", *watch.duplicate()));
    }
    return read_payload(value);
}

}  // namespace velmora_qor_webrtc::channel
