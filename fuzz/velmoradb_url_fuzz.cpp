// The database-access URL and its credentials blob, as the settings bring them and as the
// service seals them: the query split, the rewrite that puts a user's details in (plain and
// sealed), the sealed blob's opening (gzip inside included), the URL-safe base64 and the handoff
// URL. Every failure leaves the URL as it came; a rewrite keeps the URL's base and its other query
// pieces and reads back to what it wrote.
// The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as/aes_gcm.hpp"
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_url.hpp"
#include "velmora-qor-webrtc/src/router_helpers/signing.hpp"

namespace {

using namespace velmora_qor_webrtc::channel;
using nlohmann::json;
using velmora_qor_webrtc::encode_url_safe_unpadded;

const std::string kKey(32, 'k');

void check_split(std::string_view url) {
    auto parts = split_credentials_url(url);
    if (!parts) {
        return;
    }
    FUZZ_CHECK(url.starts_with(parts->base + "?"));
    FUZZ_CHECK(parts->base.find('?') == std::string::npos);
    FUZZ_CHECK(parts->credentials.find('&') == std::string::npos);
    for (const auto& piece : parts->others) {
        FUZZ_CHECK(piece.find('&') == std::string::npos);
        FUZZ_CHECK(!piece.starts_with("credentials="));
    }
}

// A rewrite changes the blob only: the base and the other pieces stay, "credentials=" first.
void check_rewrite(std::string_view url, const CredentialsEdit& edit) {
    const std::string out = rewrite_velmoradb_credentials_url(url, edit);
    if (out == url) {
        return;
    }
    const auto before = split_credentials_url(url);
    const auto after = split_credentials_url(out);
    FUZZ_CHECK(before && after);
    FUZZ_CHECK(after->base == before->base);
    FUZZ_CHECK(after->others == before->others);
    FUZZ_CHECK(out.starts_with(before->base + "?credentials="));
    // A sealed blob opens with the key to what the edit wrote; a plain one reads the same again.
    if (auto sealed = decrypt_credentials_blob(after->credentials, edit.key)) {
        FUZZ_CHECK(sealed->is_object());
        FUZZ_CHECK(sealed->at("username") == *edit.username);
        FUZZ_CHECK(sealed->at("database") == *edit.database);
    } else {
        FUZZ_CHECK(rewrite_velmoradb_credentials_url(out, edit) == out);
    }
}

void check_url(std::string_view url) {
    check_split(url);
    check_rewrite(url, CredentialsEdit{"fuzz-user", "pw", "db", std::nullopt, std::nullopt});
    check_rewrite(url, CredentialsEdit{"fuzz-user", std::nullopt, "db", "token", kKey});
}

// The service's sealing of `plain`, as it stands in the URL.
std::string sealed_value(std::string_view plain) {
    const std::vector<uint8_t> nonce(kGcmNonceSize, 5);
    auto sealed = aes256_gcm_seal(byte_span(kKey), nonce, byte_span(plain));
    FUZZ_CHECK(sealed.has_value());
    return encode_url_safe_unpadded(std::string(nonce.begin(), nonce.end()) + *sealed);
}

void check_sealed(std::string_view plain) {
    const std::string value = sealed_value(plain);
    auto opened = decrypt_credentials_blob(value, kKey);
    const bool gzipped = plain.size() >= 2 && static_cast<uint8_t>(plain[0]) == 0x1F &&
                         static_cast<uint8_t>(plain[1]) == 0x8B;
    if (!gzipped) {
        // The whole text as one document of at most 64 levels, or nothing.
        std::optional<json> direct;
        const auto bounded = [](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start ||
                 event == json::parse_event_t::array_start) &&
                depth >= 64) {
                throw std::length_error("too deep");
            }
            return true;
        };
        try {
            if (plain.find('\0') == std::string_view::npos) {
                direct = json::parse(plain, bounded);
            }
        } catch (const std::exception&) {
        }
        FUZZ_CHECK(opened.has_value() == direct.has_value());
        if (opened) {
            FUZZ_CHECK(*opened == *direct);
        }
    }
    // Without the key, or with another, nothing opens.
    FUZZ_CHECK(!decrypt_credentials_blob(value, std::nullopt));
    FUZZ_CHECK(!decrypt_credentials_blob(value, std::string(32, 'x')));
    check_rewrite("https://127.0.0.1/db?x=1&credentials=" + value + "&y",
                  CredentialsEdit{"fuzz-user", std::nullopt, "db", "token", kKey});
}

void check_base64(std::string_view text) {
    auto decoded = decode_url_safe_unpadded(text);
    if (decoded) {
        FUZZ_CHECK(encode_url_safe_unpadded(*decoded) == text);
    }
}

int hex_value(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

void check_handoff(std::string_view token) {
    const std::string out = build_handoff_url("https://127.0.0.1/db", token, {"a=1", ""});
    const std::string_view head = "https://127.0.0.1/db?handoff=";
    FUZZ_CHECK(out.starts_with(head));
    FUZZ_CHECK(out.ends_with("&a=1&"));
    std::string_view encoded(out);
    encoded = encoded.substr(head.size(), encoded.size() - head.size() - 5);
    std::string back;
    for (size_t i = 0; i < encoded.size(); ++i) {
        FUZZ_CHECK(encoded[i] != '&' && encoded[i] != '?' && encoded[i] != '=');
        if (encoded[i] == '%') {
            FUZZ_CHECK(i + 2 < encoded.size());
            int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
            FUZZ_CHECK(hi >= 0 && lo >= 0);
            back += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            back += encoded[i];
        }
    }
    FUZZ_CHECK(back == token);

    if (auto staging = handoff_staging_url(token)) {
        FUZZ_CHECK(staging->ends_with("/api/auth/handoff"));
        const std::string_view origin(staging->data(), staging->size() - 17);
        FUZZ_CHECK(token.starts_with(origin));
        FUZZ_CHECK(origin.find("://") != std::string_view::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            check_url(text);
            break;
        case 1:
            check_sealed(text);
            break;
        case 2:
            check_base64(text);
            break;
        default:
            check_handoff(text);
            break;
    }
    return 0;
}
