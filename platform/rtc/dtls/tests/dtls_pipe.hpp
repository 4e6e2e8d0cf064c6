/*
 * Test harness that joins two DtlsTransports in one process. Each Endpoint's transport is created,
 * driven and destroyed on that endpoint's strand. Its send callback runs forward, which counts and
 * sizes the datagram, applies the side's drop rule and posts a copy to the peer's strand for
 * handle_incoming. Recorder handlers append states, records and errors under the endpoint's mutex
 * and wake the condition variable that the wait helpers block on. Calls into a transport go
 * through run, which posts to the strand and blocks for the result.
 */
#pragma once
// Two DTLS transports back to back in one process: each on its own strand of a real runtime,
// each one's datagrams posted to the other's strand, with a per-direction rule to drop some.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "platform/async/async.hpp"
#include "platform/rtc/dtls/certificate.hpp"
#include "platform/rtc/dtls/dtls_transport.hpp"
#include "test-support/bytes.hpp"
#include "test-support/wait.hpp"

namespace platform::rtc::dtls::testing {

using Bytes = std::vector<uint8_t>;
// Sees every datagram a side sends, on that side's strand; true drops it.
using DropRule = std::function<bool(std::span<const uint8_t>)>;

// Default limit for every wait helper.
inline constexpr auto kWait = std::chrono::seconds(10);

// One record of a datagram: its content type and epoch and, for a plaintext handshake record,
// the handshake message type. A datagram may carry several records (a flight is packed).
struct RecordHead {
    uint8_t content_type = 0;
    uint16_t epoch = 0;
    // Stays -1 unless the record is a plaintext handshake record with at least one body byte.
    int handshake_type = -1;
};
inline std::vector<RecordHead> records_of(std::span<const uint8_t> d) {
    // DTLS record header: type (1), version (2), epoch (2), sequence number (6), length (2). Bytes
    // 3-4 hold the epoch and bytes 11-12 the length.
    constexpr size_t kHeader = 13;
    std::vector<RecordHead> out;
    while (d.size() >= kHeader) {
        RecordHead h;
        h.content_type = d[0];
        h.epoch = static_cast<uint16_t>(d[3] << 8 | d[4]);
        size_t len = static_cast<size_t>(d[11] << 8 | d[12]);
        // 22 is handshake. Only epoch-0 records are plaintext, so only there is the first body
        // byte a message type.
        if (h.content_type == 22 && h.epoch == 0 && len > 0 && d.size() > kHeader) {
            h.handshake_type = d[kHeader];
        }
        out.push_back(h);
        // A length running past the datagram ends the walk. For example, a 20-byte datagram
        // claiming 100 bytes leaves an empty span. A trailing piece shorter than a header is
        // ignored.
        d = d.subspan(std::min(d.size(), kHeader + len));
    }
    return out;
}

// Drops the first `count` datagrams that carry a matching record.
inline DropRule drop_first(std::function<bool(const RecordHead&)> match, int count = 1) {
    // Shared so that every copy of the rule counts down one budget. For example, count 2 drops the
    // first two matching datagrams and nothing after.
    auto left = std::make_shared<int>(count);
    return [=](std::span<const uint8_t> d) {
        if (*left <= 0) {
            return false;
        }
        // One matching record is enough to drop the whole datagram, and that uses one unit of the
        // count.
        for (const RecordHead& h : records_of(d)) {
            if (match(h)) {
                --*left;
                return true;
            }
        }
        return false;
    };
}

inline DropRule drop_all() {
    return [](std::span<const uint8_t>) { return true; };
}

using test_support::pattern;
using test_support::wait_until;

struct Endpoint {
    explicit Endpoint(async::Executor ex) : strand(std::move(ex)) {}

    async::Executor strand;
    std::shared_ptr<const Certificate> certificate;
    std::unique_ptr<DtlsTransport> transport;
    // Weak, so the two endpoints' links to each other do not keep either one alive.
    std::weak_ptr<Endpoint> peer;
    DropRule drop;
    // Atomic because forward updates these on the strand while test threads read them.
    std::atomic<size_t> datagrams_sent{0};
    std::atomic<size_t> datagrams_dropped{0};
    // Largest datagram sent that starts with application data, and with anything else.
    std::atomic<size_t> largest_application_datagram{0};
    std::atomic<size_t> largest_other_datagram{0};

    std::mutex mu;
    std::condition_variable cv;
    std::vector<DtlsState> states;
    std::vector<Bytes> received;
    std::vector<std::string> errors;

    // Runs `fn` on this side's strand and returns its result.
    template <class F>
    auto run(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        // fn is captured by reference, which is valid only because the caller blocks on the future
        // until the strand has run it.
        std::promise<R> done;
        auto result = done.get_future();
        asio::post(strand, [&] {
            if constexpr (std::is_void_v<R>) {
                fn();
                done.set_value();
            } else {
                done.set_value(fn());
            }
        });
        return result.get();
    }

    template <class P>
    bool wait(P pred, std::chrono::milliseconds limit = kWait) {
        std::unique_lock lock(mu);
        // The predicate reads under mu, the lock the recorders take. Returns false if the limit
        // passes first.
        return cv.wait_for(lock, limit, [&] { return pred(*this); });
    }
    bool wait_state(DtlsState s, std::chrono::milliseconds limit = kWait) {
        // Looks only at the latest state, so it waits until this state is the current one.
        return wait([s](const Endpoint& e) { return !e.states.empty() && e.states.back() == s; },
                    limit);
    }
    bool wait_received(size_t n, std::chrono::milliseconds limit = kWait) {
        return wait([n](const Endpoint& e) { return e.received.size() >= n; }, limit);
    }
    std::vector<DtlsState> seen_states() {
        std::lock_guard lock(mu);
        return states;
    }
    std::vector<Bytes> seen_data() {
        std::lock_guard lock(mu);
        return received;
    }
    std::vector<std::string> seen_errors() {
        std::lock_guard lock(mu);
        return errors;
    }

    DtlsState state() {
        // A destroyed transport reads as Closed.
        return run([this] { return transport ? transport->state() : DtlsState::Closed; });
    }
    tl::expected<void, std::string> send(const Bytes& b) {
        return run([&] { return transport->send(b); });
    }
    void start(DtlsRole role) {
        run([&] { transport->start(role); });
    }
    void close() {
        run([&] { transport->close(); });
    }
    // Expects the peer's real certificate.
    void trust(const Endpoint& other, HashAlgorithm alg = HashAlgorithm::Sha256) {
        // The expected value is computed from the other side's own certificate with the chosen
        // hash; its SDP name is passed alongside it.
        std::string value = certificate_fingerprint(other.certificate->x509(), alg);
        auto r = run([&] { return transport->set_remote_fingerprint(to_string(alg), value); });
        ASSERT_TRUE(r) << r.error();
    }
};

class Pipe {
  public:
    explicit Pipe(async::Runtime& rt, DtlsConfig config_a = {}, DtlsConfig config_b = {})
        : a_(make_endpoint(rt, config_a)), b_(make_endpoint(rt, config_b)) {
        a_->peer = b_;
        b_->peer = a_;
    }
    ~Pipe() {
        // Each transport is reset on its own strand. Datagrams still posted afterwards find the
        // transport empty and are skipped in forward's posted task.
        for (auto& e : {a_, b_}) {
            e->run([&] { e->transport.reset(); });
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    Endpoint& a() { return *a_; }
    Endpoint& b() { return *b_; }

    // Each side expects the other's real certificate, then `a` starts in `role_a`.
    void connect(DtlsRole role_a) {
        a_->trust(*b_);
        b_->trust(*a_);
        start(role_a);
    }
    void start(DtlsRole role_a) {
        // b gets the opposite role and is started before a, whose first flight may be posted to b
        // as soon as a starts.
        b_->start(role_a == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client);
        a_->start(role_a);
    }

  private:
    static std::shared_ptr<Endpoint> make_endpoint(async::Runtime& rt, DtlsConfig config) {
        auto e = std::make_shared<Endpoint>(rt.make_strand());
        auto cert = Certificate::generate();
        EXPECT_TRUE(cert) << cert.error();
        e->certificate = *cert;
        // The callbacks hold this raw pointer. Pipe resets each transport, which owns those
        // callbacks, before it releases the endpoints.
        Endpoint* me = e.get();
        e->run([&] {
            auto t = DtlsTransport::create(
                me->strand, me->certificate, [me](std::span<const uint8_t> d) { forward(me, d); },
                config);
            EXPECT_TRUE(t) << t.error();
            me->transport = std::move(*t);
            install_recorders(me);
        });
        return e;
    }

    static void forward(Endpoint* me, std::span<const uint8_t> d) {
        ++me->datagrams_sent;
        constexpr uint8_t kApplicationData = 23;
        // Sizes are taken before the drop rule, so dropped datagrams count too. Content type 23 is
        // application data.
        auto& largest = !d.empty() && d[0] == kApplicationData ? me->largest_application_datagram
                                                               : me->largest_other_datagram;
        largest = std::max(largest.load(), d.size());
        if (me->drop && me->drop(d)) {
            ++me->datagrams_dropped;
            return;
        }
        auto peer = me->peer.lock();
        if (!peer) {
            return;
        }
        // The bytes are copied because d is valid only during this call. The weak pointer lets a
        // datagram in flight find its peer already gone.
        asio::post(peer->strand,
                   [to = std::weak_ptr<Endpoint>(peer), bytes = Bytes(d.begin(), d.end())] {
                       auto p = to.lock();
                       // Also skips a peer whose transport a handler or Pipe's destructor has
                       // reset.
                       if (p && p->transport) {
                           p->transport->handle_incoming(bytes);
                       }
                   });
    }

    static void install_recorders(Endpoint* me) {
        me->transport->on_state([me](DtlsState s) {
            std::lock_guard lock(me->mu);
            me->states.push_back(s);
            me->cv.notify_all();
        });
        me->transport->on_data([me](std::span<const uint8_t> d) {
            std::lock_guard lock(me->mu);
            me->received.emplace_back(d.begin(), d.end());
            me->cv.notify_all();
        });
        me->transport->on_error([me](const std::string& text) {
            std::lock_guard lock(me->mu);
            me->errors.push_back(text);
            me->cv.notify_all();
        });
    }

    std::shared_ptr<Endpoint> a_;
    std::shared_ptr<Endpoint> b_;
};

// A runtime per test, shut down at its end.
class DtlsTest : public ::testing::Test {
  protected:
    // Fails the test if the runtime does not shut down within five seconds.
    void TearDown() override { EXPECT_TRUE(rt->shutdown(async::Duration::from_secs(5))); }
    std::shared_ptr<async::Runtime> rt = async::Runtime::create(2);
};

}  // namespace platform::rtc::dtls::testing
