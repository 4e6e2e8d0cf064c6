// The credentials blob inside a database-access URL and the edits made to it. Every failure
// leaves the URL as it came: a session that keeps its configured credentials still works.
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_url.hpp"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include <openssl/crypto.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as/aes_gcm.hpp"
#include "velmora-qor-webrtc/src/router_helpers/signing.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using nlohmann::json;

// A query piece counts as the credentials only when it starts with exactly this text;
// "Credentials=" does not.
constexpr std::string_view kCredentialsPrefix = "credentials=";
// Ceiling on decompressed output, 1 MiB, so a small sealed blob cannot expand without bound.
constexpr size_t kMaxInflated = 1024 * 1024;

// Splits on every '&' and keeps empty pieces. "a&&b" gives "a", "", "b", and an empty query gives
// one empty piece.
std::vector<std::string_view> split_query(std::string_view query) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t amp = query.find('&');
        pieces.push_back(query.substr(0, amp));
        if (amp == std::string_view::npos) {
            return pieces;
        }
        query.remove_prefix(amp + 1);
    }
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// scanned again. Replacing "+" with "%2B" in "a+b" gives "a%2Bb" once.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Far deeper than any session's blob; writing a document back recurses once per level.
constexpr int kMaxBlobDepth = 64;
// Thrown from the parse callback to abort a document nested too deeply; read_json alone catches
// it.
struct BlobTooDeep {};

// The whole text or nothing: the JSON reader would take a NUL byte for the end of the text.
std::optional<json> read_json(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // The parser calls this on each event. Opening an object or array at depth kMaxBlobDepth or
    // deeper throws, so a too-deep document never finishes parsing.
    const auto bounded = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxBlobDepth) {
            throw BlobTooDeep{};
        }
        // Returning true keeps every element; the callback does nothing but limit depth.
        return true;
    };
    try {
        return json::parse(bytes.begin(), bytes.end(), bounded);
    } catch (const BlobTooDeep&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// The plain form: percent escapes of "+", "/" and "=" undone, then canonical padded base64.
std::optional<json> read_plain(std::string_view value) {
    // Both upper- and lowercase hex escapes are accepted, so "%2b" and "%2B" both become "+".
    std::string text(value);
    for (auto [from, to] :
         std::array<std::pair<std::string_view, std::string_view>, 6>{{{"%2B", "+"},
                                                                       {"%2b", "+"},
                                                                       {"%2F", "/"},
                                                                       {"%2f", "/"},
                                                                       {"%3D", "="},
                                                                       {"%3d", "="}}}) {
        replace_all(text, from, to);
    }
    auto [bytes, error] = platform::text::base64_decode(text);
    // The decoded bytes pass into WipedText before the error check, so WipedText owns them on both
    // paths.
    WipedText decoded{std::move(bytes)};
    if (error) {
        return std::nullopt;
    }
    return read_json(decoded.text);
}

// At most kMaxInflated bytes; none on a corrupt stream or a larger output.
std::optional<std::string> gunzip(std::string_view data) {
    // 16 + MAX_WBITS tells zlib to expect a gzip wrapper rather than a raw zlib stream.
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        return std::nullopt;
    }
    std::string out;
    std::array<char, 16384> chunk;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Inflates into 16 KiB chunks and appends each one. The loop goes on only while inflate
    // returns Z_OK.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk.data(), chunk.size() - z.avail_out);
        // Going over the cap is turned into a data error, so the output is thrown away below.
        if (out.size() > kMaxInflated) {
            rc = Z_DATA_ERROR;
        }
        // A truncated stream stops here and then fails the Z_STREAM_END check.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            break;  // the stream ended early
        }
    }
    inflateEnd(&z);
    // Anything short of a complete stream, including a cap overflow, returns nothing after the
    // partial output is cleansed.
    if (rc != Z_STREAM_END) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

// Level 9 with a gzip wrapper. The output is sized by deflateBound, so a single Z_FINISH call
// completes the stream.
std::optional<std::string> gzip_best(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
        return std::nullopt;
    }
    return out;
}

// The compressed text is used only when it is strictly shorter; a failed gzip or a tiny JSON that
// grows when compressed is sealed as it is. The result is URL-safe unpadded base64 of the nonce
// followed by the sealed bytes, which is the layout decrypt_credentials_blob splits.
std::optional<std::string> seal_blob(const std::string& json_text, const std::string& key) {
    std::optional<std::string> packed = gzip_best(json_text);
    const std::string& plain = packed && packed->size() < json_text.size() ? *packed : json_text;
    std::array<uint8_t, kGcmNonceSize> nonce{};
    // A fresh random nonce for each seal. A short read from getrandom fails the whole rewrite.
    if (getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) {
        return std::nullopt;
    }
    auto sealed = aes256_gcm_seal(byte_span(key), nonce, byte_span(plain));
    if (!sealed) {
        return std::nullopt;
    }
    return encode_url_safe_unpadded(
        std::string(reinterpret_cast<const char*>(nonce.data()), nonce.size()) + *sealed);
}

// The inverse of read_plain: standard base64 with '+', '/' and '=' escaped in uppercase hex.
std::string encode_plain(const std::string& json_text) {
    std::string out = platform::text::base64_encode(json_text);
    replace_all(out, "+", "%2B");
    replace_all(out, "/", "%2F");
    replace_all(out, "=", "%3D");
    return out;
}

// Only a blob whose advanced_options.driver is the string "dynamodb" takes a session token. A
// missing, non-object or empty options object disqualifies it.
bool is_dynamodb_session(const json& doc) {
    if (!doc.is_object()) {
        return false;
    }
    auto options = doc.find("advanced_options");
    if (options == doc.end() || !options->is_object() || options->empty()) {
        return false;
    }
    auto driver = options->find("driver");
    return driver != options->end() && driver->is_string() &&
           driver->get_ref<const std::string&>() == "dynamodb";
}

// False when the blob cannot take the edit.
bool edit_blob(json& doc, const CredentialsEdit& edit) {
    // A blob that is JSON null becomes an empty object when a member is to be written. A session
    // token alone never creates an object.
    const bool writes_member = edit.username || edit.password || edit.database;
    if (writes_member && doc.is_null()) {
        doc = json::object();
    }
    if (writes_member && !doc.is_object()) {
        return false;
    }
    if (edit.username) {
        doc["username"] = *edit.username;
    }
    if (edit.password) {
        doc["password"] = *edit.password;
    }
    if (edit.database) {
        doc["database"] = *edit.database;
    }
    if (edit.session_token) {
        if (is_dynamodb_session(doc)) {
            // advanced_options is known here to be a non-empty object, so operator[] adds or
            // replaces the member.
            doc["advanced_options"]["session_token"] = *edit.session_token;
        } else {
            VQ_DEBUG(kConnectAsTarget,
                     "ConnectAs session token ignored: VelmoraDB credentials blob is not a "
                     "DynamoDB session");
        }
    }
    return true;
}

// The RFC 3986 unreserved set; every other byte of a token is percent-encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Puts first right after '?', then joins each other piece with '&'. Empty pieces keep their '&',
// so "a&&b" survives a round trip.
std::string with_query(std::string_view base, std::string first,
                       const std::vector<std::string>& others) {
    std::string out(base);
    out += '?';
    out += first;
    for (const auto& piece : others) {
        out += '&';
        out += piece;
    }
    return out;
}

}  // namespace

std::optional<CredentialsUrlParts> split_credentials_url(std::string_view url) {
    const size_t query = url.find('?');
    if (query == std::string_view::npos) {
        return std::nullopt;
    }
    // base is everything before the first '?', so a '?' later in the query stays inside a piece.
    CredentialsUrlParts parts{std::string(url.substr(0, query)), {}, {}};
    bool found = false;
    for (std::string_view piece : split_query(url.substr(query + 1))) {
        if (piece.starts_with(kCredentialsPrefix)) {
            // Earlier credentials= pieces are overwritten and not kept in others, so a rewritten
            // URL holds exactly one.
            parts.credentials = std::string(piece.substr(kCredentialsPrefix.size()));
            found = true;
        } else {
            parts.others.emplace_back(piece);
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return parts;
}

std::optional<std::string> decode_url_safe_unpadded(std::string_view text) {
    // Padding is refused outright, as are the standard-alphabet '+' and '/', so only the URL-safe
    // form gets through.
    if (text.find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/') {
            return std::nullopt;
        }
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // Restores padding to a multiple of four: a 10-character text gets 2 '=' and a 12-character
    // text gets none.
    standard.append((4 - standard.size() % 4) % 4, '=');
    auto [bytes, error] = platform::text::base64_decode(standard);
    if (error) {
        return std::nullopt;
    }
    return std::move(bytes);
}

std::optional<json> decrypt_credentials_blob(std::string_view value,
                                             const std::optional<std::string>& key) {
    if (!key) {
        return std::nullopt;
    }
    auto data = decode_url_safe_unpadded(value);
    // Needs the nonce plus at least one more byte, and a 32-byte key as AES-256 requires.
    if (!data || data->size() < kGcmNonceSize + 1 || key->size() != 32) {
        return std::nullopt;
    }
    const auto bytes = byte_span(*data);
    auto opened =
        aes256_gcm_open(byte_span(*key), bytes.first(kGcmNonceSize), bytes.subspan(kGcmNonceSize));
    if (!opened) {
        return std::nullopt;
    }
    WipedText plain{std::move(*opened)};
    // A plaintext that begins with the gzip magic bytes is inflated first. seal_blob compresses
    // only when that shrinks the text, so both forms occur.
    if (plain.text.size() >= 2 && static_cast<uint8_t>(plain.text[0]) == 0x1F &&
        static_cast<uint8_t>(plain.text[1]) == 0x8B) {
        auto inflated = gunzip(plain.text);
        if (!inflated) {
            return std::nullopt;
        }
        WipedText json_text{std::move(*inflated)};
        return read_json(json_text.text);
    }
    return read_json(plain.text);
}

std::string rewrite_velmoradb_credentials_url(std::string_view url, const CredentialsEdit& edit) {
    auto parts = split_credentials_url(url);
    if (!parts) {
        return std::string(url);
    }
    // The encoding the blob arrived in decides the encoding it is written back in.
    bool sealed = false;
    // The plain form is tried first. A plain decode that is valid JSON but not an object ends the
    // rewrite with the URL unchanged.
    std::optional<json> doc = read_plain(parts->credentials);
    if (doc && !doc->is_object()) {
        return std::string(url);
    }
    if (!doc) {
        // Anything that is not plain is treated as sealed, which needs edit.key.
        doc = decrypt_credentials_blob(parts->credentials, edit.key);
        sealed = true;
    }
    if (!doc || !edit_blob(*doc, edit)) {
        return std::string(url);
    }
    WipedText json_text{doc->dump()};
    std::string value;
    if (sealed) {
        // edit.key is present here, because decrypt returns nothing without a key.
        auto blob = seal_blob(json_text.text, *edit.key);
        if (!blob) {
            return std::string(url);
        }
        value = std::move(*blob);
    } else {
        value = encode_plain(json_text.text);
    }
    return with_query(parts->base, std::string(kCredentialsPrefix) + value, parts->others);
}

std::optional<std::string> handoff_staging_url(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t slash = url.find('/', scheme_end + 3);
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(url.substr(0, slash)) + "/api/auth/handoff";
}

std::string build_handoff_url(std::string_view base, std::string_view token,
                              const std::vector<std::string>& others) {
    // Uppercase hex, so a space in the token becomes "%20" and '+' becomes "%2B".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded = "handoff=";
    for (const unsigned char c : token) {
        if (is_unreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return with_query(base, std::move(encoded), others);
}

}  // namespace velmora_qor_webrtc::channel
