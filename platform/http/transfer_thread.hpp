#pragma once
// The thread that drives every transfer of one client through a libcurl multi handle, so that
// transfers share one connection pool and never occupy a runtime worker. Tasks hand exchanges
// in and are woken through the exchange when it completes.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <tl/expected.hpp>

#include "platform/http/curl_transfer.hpp"
#include "platform/http/exchange.hpp"

namespace platform::http::detail {

class TransferThread {
  public:
    static tl::expected<std::unique_ptr<TransferThread>, std::string> start(long max_idle,
                                                                            long idle_seconds);
    // Stops the thread; exchanges still in flight complete with a Shutdown error.
    ~TransferThread();
    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    // False when the thread is stopping; the exchange is then left untouched.
    bool submit(std::shared_ptr<Exchange> exchange);
    // Prompts the thread to look for abandoned exchanges.
    void wake();

  private:
    TransferThread(CURLM* multi, long idle_seconds);
    void run();
    void admit_pending();
    void drop_abandoned();
    void collect_finished();
    void remove(CURL* easy);
    void fail_everything();

    CURLM* multi_;
    const long idle_seconds_;
    std::mutex mu_;
    std::vector<std::shared_ptr<Exchange>> pending_;
    bool stopping_ = false;
    // Touched by the thread only.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    std::thread thread_;
};

}  // namespace platform::http::detail
