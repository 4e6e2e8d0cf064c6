/*
 * Table-driven checks of two request helpers: url_with_query, which form-encodes pairs and joins
 * them onto a URL, and check_headers, which refuses header names or values that could end a header
 * early or inject another one. Each row runs in a loop and is labelled with its URL or expected
 * text, so a failure points to its row.
 */
#include <gtest/gtest.h>

#include "platform/http/request.hpp"

using namespace platform::http;

TEST(Request, FormEncodingAndQueryJoining) {
    // From the rows: pairs go before a fragment, a bare trailing '?' gains no '&', a space becomes
    // '+', '~' and '/' are percent-encoded while '*', '-', '.' and '_' stay, and an empty pair
    // still yields "=".
    const struct {
        const char* url;
        Pairs query;
        const char* expected;
    } cases[] = {
        {"https://h/p", {}, "https://h/p"},
        {"https://h/p", {{"expire-sec", "3600"}}, "https://h/p?expire-sec=3600"},
        {"https://h/p?a=1", {{"b", "2"}}, "https://h/p?a=1&b=2"},
        {"https://h/p?", {{"b", "2"}}, "https://h/p?b=2"},
        {"https://h/p#frag", {{"b", "2"}}, "https://h/p?b=2#frag"},
        {"https://h/p", {{"a b", "c&d=e"}}, "https://h/p?a+b=c%26d%3De"},
        {"https://h/p", {{"k", "*-._~/\r\n"}}, "https://h/p?k=*-._%7E%2F%0D%0A"},
        {"https://h/p", {{"k", "\xc3\xa9"}, {"", ""}}, "https://h/p?k=%C3%A9&="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_with_query(c.url, c.query), c.expected) << c.url;
    }
}

// The error text names the header for a bad value but gives its 1-based position for a bad name.
TEST(Request, HeadersThatCouldEndEarlyOrSmuggleAreRefused) {
    const struct {
        Pairs headers;
        bool accepted;
        const char* text;
    } cases[] = {
        {{{"ClientVersion", "1.2.3"}, {"InstanceId", ""}}, true, ""},
        {{{"ClientVersion", "1.2\r\nX-Evil: 1"}}, false, "invalid header value for ClientVersion"},
        {{{"A", "ok"}, {"ClientVersion", "1\n"}}, false, "invalid header value for ClientVersion"},
        {{{"Challenge", std::string("ab\0cd", 5)}}, false, "invalid header value for Challenge"},
        {{{"Bad Name", "v"}}, false, "invalid header name (header 1)"},
        {{{"A", "v"}, {"X:Y", "v"}}, false, "invalid header name (header 2)"},
        {{{"", "v"}}, false, "invalid header name (header 1)"},
        {{{"X-\r\nY", "v"}}, false, "invalid header name (header 1)"},
    };
    for (const auto& c : cases) {
        const auto err = check_headers(c.headers);
        // An engaged optional is the refusal, so acceptance means no value.
        EXPECT_EQ(!err.has_value(), c.accepted) << c.text;
        if (err) {
            EXPECT_EQ(err->kind, Error::Kind::Request);
            EXPECT_EQ(err->message, c.text);
        }
    }
}
