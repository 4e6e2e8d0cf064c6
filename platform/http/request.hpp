#pragma once
// What one HTTP exchange sends and what comes back, and the checks a request passes before any
// byte of it leaves the process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/duration.hpp"

namespace platform::http {

enum class Method { Get, Put, Post, Delete };
std::string_view method_name(Method m);

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
    Method method = Method::Get;
    std::string url{};
    // Form-encoded and appended to the URL's query; an empty list adds nothing.
    Pairs query{};
    // Sent in this order, after the few the client adds itself. An empty value is sent as an
    // empty header, not dropped.
    Pairs headers{};
    std::optional<std::string> body{};
    // The whole exchange, from connecting until the last byte of the body. Zero fails at once.
    async::Duration timeout = async::Duration::from_secs(30);
};

struct Error {
    enum class Kind {
        Request,   // refused before sending: bad URL, header or scheme
        Connect,   // name resolution or connection
        Tls,       // handshake or certificate verification
        Timeout,   // the request's time limit passed
        Transfer,  // the exchange broke before a response head arrived
        Body,      // the head arrived, the body could not be read
        Shutdown,  // the client was shut down
    };
    Kind kind;
    std::string message;
    // Underlying causes, outermost first, for diagnostics.
    std::vector<std::string> causes;
};

struct Response {
    long status = 0;
    // The exact body length the response declared, if it declared one.
    std::optional<uint64_t> content_length;
    std::string body;
    // Set when the head arrived but the body did not: `body` then holds what came.
    std::optional<Error> body_error;

    bool is_success() const { return status >= 200 && status <= 299; }
};

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space becomes "+",
// every other byte becomes %XX.
std::string form_encode(const Pairs& pairs);
// Appends the encoded pairs to the URL's query ("?" or "&"), keeping a fragment last.
std::string url_with_query(std::string_view url, const Pairs& query);

// Header names must be tokens; values must not hold CR, LF or NUL, which would let a value end
// the header early and smuggle in headers or a request of its own.
std::optional<Error> check_headers(const Pairs& headers);

}  // namespace platform::http
