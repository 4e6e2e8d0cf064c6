#pragma once
// One libcurl easy handle set up from a request: certificate verification on, the process TLS
// defaults applied, proxies from the environment as libcurl reads them, no redirects followed.
#include <array>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <tl/expected.hpp>

#include "platform/http/exchange.hpp"

namespace platform::http::detail {

// The URL as error texts show it: without user name and password.
std::string display_url(const std::string& url);

Error make_error(Error::Kind kind, const std::string& url, std::string detail,
                 std::vector<std::string> causes = {});

class Transfer {
  public:
    static tl::expected<std::unique_ptr<Transfer>, Error> create(std::shared_ptr<Exchange> exchange,
                                                                 long idle_seconds);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return easy_; }
    const std::shared_ptr<Exchange>& exchange() const { return exchange_; }
    // The outcome once libcurl reports the transfer done with `code`.
    tl::expected<Response, Error> finish(CURLcode code);

  private:
    explicit Transfer(std::shared_ptr<Exchange> exchange);
    CURLcode configure(long idle_seconds);
    CURLcode append_headers();
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_header(char* data, size_t size, size_t count, void* self);

    std::shared_ptr<Exchange> exchange_;
    std::string url_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
    bool head_done_ = false;
    std::array<char, CURL_ERROR_SIZE> errbuf_{};
};

}  // namespace platform::http::detail
