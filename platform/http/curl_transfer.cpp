/*
 * Builds one libcurl easy handle for an Exchange and turns its outcome into a Response or a
 * classified Error. create resolves the URL with its query, then configure adds the headers and
 * sets every option, stopping at the first failure. While the transfer runs, on_header marks when
 * a final response head has ended and on_body collects the body. finish then uses that mark to
 * choose between an error and a response carrying a body error. Error messages go through
 * make_error, which shows the URL without credentials.
 */
#include "platform/http/curl_transfer.hpp"

#include <climits>

#include <fmt/format.h>

#include "platform/tls/tls_defaults.hpp"

namespace platform::http::detail {

namespace {

// Connection, TLS and request-shape codes get their own kinds. Any code not listed here counts as
// Transfer.
Error::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Error::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return Error::Kind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return Error::Kind::Tls;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Error::Kind::Request;
        default:
            return Error::Kind::Transfer;
    }
}

std::string_view kind_text(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::Request:
            return "invalid request";
        case Error::Kind::Connect:
            return "error connecting";
        case Error::Kind::Tls:
            return "TLS error";
        case Error::Kind::Timeout:
            return "request timed out";
        case Error::Kind::Transfer:
            return "error sending request";
        case Error::Kind::Body:
            return "error reading response body";
        case Error::Kind::Shutdown:
            return "client shut down";
    }
    // Reached only for a value outside the enumerators.
    return "error";
}

// Called by libcurl on each new TLS context. A failure is reported as CURLE_SSL_CIPHER, which
// kind_of then maps to Tls.
CURLcode apply_tls_defaults(CURL*, void* ssl_ctx, void*) {
    return platform::tls::apply_default_tls_provider(static_cast<SSL_CTX*>(ssl_ctx))
               ? CURLE_OK
               : CURLE_SSL_CIPHER;
}

// For example, 300 ms becomes 300, 0.4 ms rounds down to 0 and is raised to 1, and a huge duration
// is capped at LONG_MAX.
long timeout_millis(async::Duration d) {
    const uint64_t ms = d.as_millis();
    if (ms == 0) {
        return 1;  // below a millisecond but not zero: libcurl would read 0 as "no limit"
    }
    return ms > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

}  // namespace

// Unsupported schemes are still parsed, so an ftp URL can be shown. User and password are cleared
// before the URL is rebuilt, and any failure leaves the placeholder text.
std::string display_url(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) {
        return "(unparsable URL)";
    }
    std::string out = "(unparsable URL)";
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        // Copied into out before curl_free releases text.
        out = text;
    }
    curl_free(text);
    curl_url_cleanup(u);
    return out;
}

// The message reads "<kind text> for url (<display URL>): <detail>", with causes passed through
// unchanged.
Error make_error(Error::Kind kind, const std::string& url, std::string detail,
                 std::vector<std::string> causes) {
    return Error{kind,
                 fmt::format("{} for url ({}): {}", kind_text(kind), display_url(url), detail),
                 std::move(causes)};
}

Transfer::Transfer(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

Transfer::~Transfer() {
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
    }
    curl_slist_free_all(headers_);
}

tl::expected<std::unique_ptr<Transfer>, Error> Transfer::create(std::shared_ptr<Exchange> exchange,
                                                                long idle_seconds) {
    std::unique_ptr<Transfer> t(new Transfer(std::move(exchange)));
    // url_ is resolved before anything else, so every later error message shows the URL with its
    // query.
    t->url_ = url_with_query(t->exchange_->request.url, t->exchange_->request.query);
    t->easy_ = curl_easy_init();
    if (t->easy_ == nullptr) {
        return tl::make_unexpected(
            make_error(Error::Kind::Request, t->url_, "cannot create a transfer handle"));
    }
    // Any option failure is reported as a Request error carrying libcurl's text for the code.
    if (CURLcode code = t->configure(idle_seconds); code != CURLE_OK) {
        return tl::make_unexpected(
            make_error(Error::Kind::Request, t->url_, curl_easy_strerror(code)));
    }
    return t;
}

// The caller's headers go first, in their order, then "Expect:", which stops libcurl from adding
// its own Expect header.
CURLcode Transfer::append_headers() {
    std::vector<std::string> lines;
    for (const auto& [name, value] : exchange_->request.headers) {
        // "Name:" with nothing after it would make libcurl drop the header instead.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // A body never waits for "100 Continue": the time limit covers the whole exchange.
    lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(headers_, line.c_str());
        if (grown == nullptr) {
            return CURLE_OUT_OF_MEMORY;
        }
        // headers_ is replaced only on success, so a failed append keeps the list built so far for
        // the destructor to free.
        headers_ = grown;
    }
    return CURLE_OK;
}

CURLcode Transfer::configure(long idle_seconds) {
    const Request& r = exchange_->request;
    if (CURLcode code = append_headers(); code != CURLE_OK) {
        return code;
    }
    CURL* e = easy_;
    CURLcode c = CURLE_OK;
    // After the first failure the remaining calls are skipped, and c keeps that first code.
    auto set = [&](CURLoption opt, auto value) {
        if (c == CURLE_OK) {
            c = curl_easy_setopt(e, opt, value);
        }
    };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf_.data());
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_CTX_FUNCTION, &apply_tls_defaults);
    // With a bundle, the certificate directory is cleared so that only the file's roots are
    // trusted.
    if (exchange_->ca_bundle) {
        set(CURLOPT_CAINFO, exchange_->ca_bundle->c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_TIMEOUT_MS, timeout_millis(r.timeout));
    set(CURLOPT_MAXAGE_CONN, idle_seconds);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    // An explicit size sends the body as it is, NUL bytes included. A POST without a body sends an
    // empty one of length 0, and every other bodiless method is set up as a GET before the custom
    // method name replaces the verb.
    if (r.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        set(CURLOPT_POSTFIELDS, r.body->data());
    } else if (r.method == Method::Post) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        set(CURLOPT_POSTFIELDS, "");
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_CUSTOMREQUEST, method_name(r.method).data());
    return c;
}

// Returning the full count tells libcurl every byte was taken.
size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->body_.append(data, size * count);
    return size * count;
}

// A blank line ends a head. Only a status of 200 or more marks the final head, so 100 Continue and
// other 1xx heads are skipped.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
        // Interim (1xx) heads are followed by the real one.
        if (code >= 200) {
            t->head_done_ = true;
        }
    }
    return size * count;
}

// causes always starts with libcurl's text for the code, and the error buffer's message, when
// present, is added and used as the detail. A failure before a final head becomes an Error of the
// mapped kind. A failure after it becomes a Response with the partial body and a Body error.
tl::expected<Response, Error> Transfer::finish(CURLcode code) {
    std::vector<std::string> causes{curl_easy_strerror(code)};
    std::string detail = causes.front();
    if (errbuf_[0] != '\0') {
        detail = errbuf_.data();
        causes.emplace_back(detail);
    }
    if (code != CURLE_OK && !head_done_) {
        return tl::make_unexpected(make_error(kind_of(code), url_, detail, std::move(causes)));
    }
    Response resp;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &resp.status);
    // -1 stands for an unknown length, so only a non-negative value is recorded.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        resp.content_length = static_cast<uint64_t>(length);
    }
    resp.body = std::move(body_);
    if (code != CURLE_OK) {
        resp.body_error = make_error(Error::Kind::Body, url_, detail, std::move(causes));
    }
    return resp;
}

}  // namespace platform::http::detail
