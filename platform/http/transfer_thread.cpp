/*
 * Drives transfers on one background thread that owns a libcurl multi handle. submit queues
 * exchanges under mu_ and wakes the handle; each loop pass admits the queue, drops abandoned
 * transfers, performs I/O, completes finished exchanges and polls for at most kPollMillis.
 * pending_ and stopping_ are shared under mu_, while active_ is the thread's alone. The destructor
 * sets stopping_, wakes and joins the thread, which completes every remaining exchange with a
 * Shutdown error before the multi handle is cleaned up.
 */
#include "platform/http/transfer_thread.hpp"

#include <system_error>

namespace platform::http::detail {

namespace {

// libcurl's global set-up is not safe to race; a failure may be retried by a later client.
bool global_init() {
    static std::mutex mu;
    static bool done = false;
    std::lock_guard lock(mu);
    if (!done) {
        done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }
    return done;
}

// The longest the thread sleeps without a wake-up; libcurl shortens it for its own timers.
constexpr int kPollMillis = 1000;

}  // namespace

TransferThread::TransferThread(CURLM* multi, long idle_seconds)
    : multi_(multi), idle_seconds_(idle_seconds) {}

tl::expected<std::unique_ptr<TransferThread>, std::string> TransferThread::start(
    long max_idle, long idle_seconds) {
    if (!global_init()) {
        return tl::make_unexpected(std::string("libcurl global initialisation failed"));
    }
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        return tl::make_unexpected(std::string("cannot create a libcurl multi handle"));
    }
    // Caps how many idle connections the multi handle's shared pool keeps open.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_idle);
    // Plain new because the constructor is private.
    std::unique_ptr<TransferThread> t(new TransferThread(multi, idle_seconds));
    try {
        // The thread gets a raw pointer; the returned unique_ptr owns the object, and its
        // destructor joins the thread before the object goes.
        t->thread_ = std::thread([raw = t.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return tl::make_unexpected(std::string("cannot start the transfer thread: ") + e.what());
    }
    return t;
}

TransferThread::~TransferThread() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // Interrupts curl_multi_poll so stopping_ is seen without waiting out the poll.
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) {
        thread_.join();
    }
    // Only after the join, since the thread uses the handle until fail_everything returns.
    curl_multi_cleanup(multi_);
}

bool TransferThread::submit(std::shared_ptr<Exchange> exchange) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            return false;
        }
        pending_.push_back(std::move(exchange));
    }
    curl_multi_wakeup(multi_);
    return true;
}

void TransferThread::wake() {
    curl_multi_wakeup(multi_);
}

void TransferThread::run() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) {
                break;
            }
        }
        admit_pending();
        drop_abandoned();
        int running = 0;
        curl_multi_perform(multi_, &running);
        collect_finished();
        curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
    fail_everything();
}

void TransferThread::admit_pending() {
    std::vector<std::shared_ptr<Exchange>> batch;
    {
        std::lock_guard lock(mu_);
        // Swapping holds the lock only briefly; anything submitted meanwhile is admitted on the
        // next pass.
        batch.swap(pending_);
    }
    for (auto& ex : batch) {
        // Abandoned before admission: skipped without completing the exchange.
        if (ex->abandoned.load()) {
            continue;
        }
        auto t = Transfer::create(ex, idle_seconds_);
        if (!t) {
            ex->complete(tl::make_unexpected(std::move(t.error())));
            continue;
        }
        CURL* easy = (*t)->handle();
        if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
            ex->complete(tl::make_unexpected(
                make_error(Error::Kind::Request, ex->request.url, curl_multi_strerror(mc))));
            continue;
        }
        // Keyed by easy handle so finished messages from curl_multi_info_read can be matched back.
        active_.emplace(easy, std::move(*t));
    }
}

void TransferThread::drop_abandoned() {
    // Collected first because remove erases from active_, which would break this loop.
    std::vector<CURL*> gone;
    for (const auto& [easy, t] : active_) {
        if (t->exchange()->abandoned.load()) {
            gone.push_back(easy);
        }
    }
    for (CURL* easy : gone) {
        remove(easy);
    }
}

void TransferThread::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) {
            continue;
        }
        const CURLcode code = msg->data.result;
        // finish reads the Transfer, so it runs before remove destroys it.
        it->second->exchange()->complete(it->second->finish(code));
        remove(msg->easy_handle);
    }
}

void TransferThread::remove(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    active_.erase(easy);
}

void TransferThread::fail_everything() {
    std::vector<std::shared_ptr<Exchange>> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(pending_);
    }
    // Exchanges are gathered before remove destroys the transfers that hold them.
    for (const auto& [easy, t] : active_) {
        batch.push_back(t->exchange());
    }
    while (!active_.empty()) {
        remove(active_.begin()->first);
    }
    // Unlike admit_pending, queued exchanges are completed here even when abandoned.
    for (auto& ex : batch) {
        ex->complete(tl::make_unexpected(make_error(Error::Kind::Shutdown, ex->request.url,
                                                    "no response came before the shutdown")));
    }
}

}  // namespace platform::http::detail
