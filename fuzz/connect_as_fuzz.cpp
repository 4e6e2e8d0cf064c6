// What a peer seals into a ConnectAs block: the JSON payload, the one-time-password URI inside
// it, the user written into the Guacamole parameters (and into a database URL's credentials),
// and the block itself before it opens. A refusal is an error text, never a crash; whatever the
// reader accepts reads back the same from the canonical forms of both its shapes (an object, an
// array of the fields in order), and every detail it accepted lands under its parameter name.
// The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_url.hpp"

namespace {

using namespace velmora_qor_webrtc::channel;
using nlohmann::json;

constexpr std::optional<std::string> ConnectAsUser::*kUserFields[] = {
    &ConnectAsUser::username,
    &ConnectAsUser::password,
    &ConnectAsUser::private_key,
    &ConnectAsUser::private_key_passphrase,
    &ConnectAsUser::public_key,
    &ConnectAsUser::passphrase,
    &ConnectAsUser::domain,
    &ConnectAsUser::connect_database,
    &ConnectAsUser::distinguished_name,
    &ConnectAsUser::totp,
    &ConnectAsUser::session_token,
};
constexpr const char* kUserNames[] = {
    "username",           "password",   "private_key",   "private_key_passphrase",
    "public_key",         "passphrase", "domain",        "connect_database",
    "distinguished_name", "totp",       "session_token",
};

json optional_json(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

json as_object(const ConnectAsPayload& p) {
    json out = {{"host", optional_json(p.host)},
                {"port", p.port ? json(*p.port) : json(nullptr)},
                {"user", nullptr}};
    if (p.user) {
        json user = json::object();
        for (size_t i = 0; i < std::size(kUserFields); ++i) {
            user[kUserNames[i]] = optional_json((*p.user).*kUserFields[i]);
        }
        out["user"] = std::move(user);
    }
    return out;
}

json as_array(const ConnectAsPayload& p) {
    json user = nullptr;
    if (p.user) {
        user = json::array();
        for (auto field : kUserFields) {
            user.push_back(optional_json((*p.user).*field));
        }
    }
    return json::array({optional_json(p.host), p.port ? json(*p.port) : json(nullptr), user});
}

bool same(const ConnectAsPayload& a, const ConnectAsPayload& b) {
    if (a.host != b.host || a.port != b.port || a.user.has_value() != b.user.has_value()) {
        return false;
    }
    if (a.user) {
        for (auto field : kUserFields) {
            if ((*a.user).*field != (*b.user).*field) {
                return false;
            }
        }
    }
    return true;
}

// A plain credentials blob ({"username":"old"} in base64) in a database URL.
constexpr std::string_view kUrl =
    "https://127.0.0.1/session?a=1&credentials=eyJ1c2VybmFtZSI6Im9sZCJ9&b=2";

// The plain form read back: "+", "/" and "=" escaped, standard base64 of the JSON.
json plain_blob(std::string value) {
    for (auto [from, to] : {std::pair{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}}) {
        for (size_t at = value.find(from); at != std::string::npos; at = value.find(from, at)) {
            value.replace(at, 3, to);
        }
    }
    auto [bytes, error] = platform::text::base64_decode(value);
    FUZZ_CHECK(!error);
    return json::parse(bytes);
}

void check_applied(const ConnectAsUser& user) {
    std::map<std::string, std::string> params = {{"url", std::string(kUrl)}};
    apply_connect_as_user(user, params);
    const std::pair<std::optional<std::string> ConnectAsUser::*, const char*> names[] = {
        {&ConnectAsUser::username, "username"},
        {&ConnectAsUser::password, "password"},
        {&ConnectAsUser::private_key, "privatekey"},
        {&ConnectAsUser::public_key, "public-key"},
        {&ConnectAsUser::domain, "domain"},
        {&ConnectAsUser::connect_database, "connectdatabase"},
        {&ConnectAsUser::distinguished_name, "distinguishedname"},
    };
    for (const auto& [field, name] : names) {
        if (user.*field) {
            FUZZ_CHECK(params.at(name) == *(user.*field));
        } else {
            FUZZ_CHECK(!params.contains(name));
        }
    }
    if (user.passphrase || user.private_key_passphrase) {
        FUZZ_CHECK(params.at("passphrase") ==
                   (user.passphrase ? *user.passphrase : *user.private_key_passphrase));
    }
    // The URL keeps its place and its other pieces; an edit that took is in its blob.
    const auto before = split_credentials_url(kUrl);
    const auto after = split_credentials_url(params.at("url"));
    FUZZ_CHECK(after.has_value());
    FUZZ_CHECK(after->base == before->base);
    FUZZ_CHECK(after->others == before->others);
    if (!user.username && !user.password && !user.connect_database && !user.session_token) {
        FUZZ_CHECK(params.at("url") == kUrl);
        return;
    }
    FUZZ_CHECK(params.at("url").starts_with("https://127.0.0.1/session?credentials="));
    const json blob = plain_blob(after->credentials);
    FUZZ_CHECK(blob.is_object());
    const std::pair<std::optional<std::string> ConnectAsUser::*, const char*> members[] = {
        {&ConnectAsUser::username, "username"},
        {&ConnectAsUser::password, "password"},
        {&ConnectAsUser::connect_database, "database"},
    };
    for (const auto& [field, name] : members) {
        if (user.*field) {
            FUZZ_CHECK(blob.at(name) == *(user.*field));
        }
    }
    if (!user.username) {
        FUZZ_CHECK(blob.at("username") == "old");
    }
}

void check_payload(std::string_view text) {
    auto read = read_connect_as_payload(text);
    if (!read) {
        FUZZ_CHECK(!read.error().empty());
        return;
    }
    // A raw NUL byte is neither JSON nor the white space allowed after it.
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    for (const json& form : {as_object(*read), as_array(*read)}) {
        auto again = read_connect_as_payload(form.dump());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(same(*again, *read));
    }
    if (read->user) {
        check_applied(*read->user);
    }
}

void check_otpauth(std::string_view uri) {
    auto otp = parse_otpauth_uri(uri);
    if (!otp) {
        return;
    }
    for (const std::string* v : {&otp->algorithm, &otp->digits, &otp->period, &otp->secret}) {
        FUZZ_CHECK(v->find('&') == std::string::npos);
    }
    const std::string rebuilt = "otpauth://totp/x?secret=" + otp->secret +
                                "&period=" + otp->period + "&digits=" + otp->digits +
                                "&algorithm=" + otp->algorithm;
    auto again = parse_otpauth_uri(rebuilt);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->algorithm == otp->algorithm && again->digits == otp->digits &&
               again->period == otp->period && again->secret == otp->secret);
}

// A block as the OpenConnection step cuts it: 65 bytes of point, 12 of nonce, the rest sealed.
void check_block(std::span<const uint8_t> block) {
    if (block.size() < 77) {
        return;
    }
    static const std::string key(64, '1');
    auto opened =
        decrypt_connect_as_payload(key, block.first(65), block.subspan(65, 12), block.subspan(77));
    if (!opened) {
        FUZZ_CHECK(!opened.error().empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            check_payload(text);
            break;
        case 1:
            check_otpauth(text);
            break;
        default:
            check_block({data + 1, size - 1});
            break;
    }
    return 0;
}
