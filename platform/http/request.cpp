/*
 * Names the HTTP methods, form-encodes name/value pairs, adds encoded pairs to a URL's query while
 * keeping any fragment last, and checks header names and values before a request is sent.
 * check_headers stops at the first bad header, and its messages leave out the failing name or
 * value.
 */
#include "platform/http/request.hpp"

#include <fmt/format.h>

namespace platform::http {

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get:
            return "GET";
        case Method::Put:
            return "PUT";
        case Method::Post:
            return "POST";
        case Method::Delete:
            return "DELETE";
    }
    // Reached only for a value outside the enumerators.
    return "GET";
}

namespace {

bool form_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

// For example, "a b" becomes "a+b" and "&" (0x26) becomes "%26": the high nibble 2 and the low
// nibble 6 each index kHex.
void form_encode_into(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (form_safe(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

// RFC 9110 tchar.
bool is_token_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (unsigned char c : s) {
        if (!is_token_char(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Pairs are joined with "&" as name=value, and an empty list gives an empty string.
std::string form_encode(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) {
            out.push_back('&');
        }
        form_encode_into(out, name);
        out.push_back('=');
        form_encode_into(out, value);
    }
    return out;
}

// For "/p?x=1#f", head is "/p?x=1", which already has a query, so "&" is added before the pairs
// and "#f" goes back on the end. A head ending in a bare "?" gets no separator, and a head without
// "?" gets one.
std::string url_with_query(std::string_view url, const Pairs& query) {
    if (query.empty()) {
        return std::string(url);
    }
    const size_t hash = url.find('#');
    std::string_view head = url.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
    std::string out(head);
    const size_t question = head.find('?');
    if (question == std::string_view::npos) {
        out.push_back('?');
    } else if (question + 1 < head.size()) {
        out.push_back('&');
    }
    out += form_encode(query);
    out += fragment;
    return out;
}

std::optional<Error> check_headers(const Pairs& headers) {
    // Names are checked before values, and the message numbers headers from 1.
    for (size_t i = 0; i < headers.size(); ++i) {
        const auto& [name, value] = headers[i];
        if (!is_token(name)) {
            // The name itself is not shown: it is what failed the check.
            return Error{
                Error::Kind::Request, fmt::format("invalid header name (header {})", i + 1), {}};
        }
        // The explicit length of 3 puts the NUL byte into the set searched for.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            // The value is not shown: headers carry credentials.
            return Error{
                Error::Kind::Request, fmt::format("invalid header value for {}", name), {}};
        }
    }
    return std::nullopt;
}

}  // namespace platform::http
