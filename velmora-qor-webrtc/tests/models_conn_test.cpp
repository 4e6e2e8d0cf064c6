#include "velmora-qor-webrtc/src/models/conn.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include "test-support/bytes.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"

namespace velmora_qor_webrtc {
namespace {

using namespace std::chrono_literals;
using platform::async::CancellationToken;
using platform::async::Duration;
using platform::async::Runtime;
using platform::async::Task;
using platform::async::TaskHandle;
using platform::bytes::Bytes;
using tcp = asio::ip::tcp;

using test_support::rt;
class BackendTask : public test_support::WithRuntime {};
class GracefulShutdown : public test_support::WithRuntime {};
class TcpHalves : public test_support::WithRuntime {};
class ConnectionDirectWrite : public test_support::WithRuntime {};

// A connected loopback pair: `backend` is this host's end, `peer` plays the backend server.
struct Pair {
    tcp::socket backend{rt()->io()};
    tcp::socket peer{rt()->io()};

    // Small buffers make a payload of a few hundred KiB more than the socket takes at once.
    explicit Pair(bool small_buffers = false) {
        tcp::acceptor acceptor(rt()->io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        if (small_buffers) {
            backend.open(tcp::v4());
            backend.set_option(asio::socket_base::send_buffer_size(65536));
        }
        backend.connect(acceptor.local_endpoint());
        backend.set_option(tcp::no_delay(true));
        peer = acceptor.accept();
        if (small_buffers) {
            peer.set_option(asio::socket_base::receive_buffer_size(65536));
        }
    }
};

// Everything the socket delivers until end of stream.
std::string read_to_eof(tcp::socket& s) {
    std::string out;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return out;
}

// Stands in for the outbound task: relays what the backend sends back until end of stream.
Task<void> collect(TcpReadHalf reader, std::shared_ptr<std::string> out) {
    std::array<uint8_t, 4096> buf{};
    for (;;) {
        auto n = co_await reader.read_some(buf);
        if (!n || *n == 0) {
            co_return;
        }
        out->append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

struct Opened {
    Conn conn;
    tcp::socket peer;
    std::shared_ptr<std::string> returned;
};

Opened open_conn(bool small_buffers = false) {
    Pair p(small_buffers);
    auto halves = split_tcp(std::move(p.backend));
    EXPECT_TRUE(halves);
    auto returned = std::make_shared<std::string>();
    auto outbound = rt()->spawn(collect(std::move(halves->first), returned));
    Conn conn = Conn::create(
        rt(), "chan", 7, std::make_unique<TcpHalvesStream>(std::nullopt, std::move(halves->second)),
        outbound);
    return Opened{std::move(conn), std::move(p.peer), returned};
}

bool finishes_within(const TaskHandle<void>& h, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!h.is_finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return h.is_finished();
}

TEST_F(TcpHalves, DroppingTheWriteHalfEndsOnlyTheWriteDirection) {
    Pair p;
    auto halves = split_tcp(std::move(p.backend));
    ASSERT_TRUE(halves);
    TcpReadHalf reader = std::move(halves->first);
    {
        TcpHalvesStream without_reader(std::nullopt, std::move(halves->second));
        std::array<uint8_t, 8> buf{};
        auto refused = rt()->block_on(without_reader.read_some(buf));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Read half is not available");
    }
    EXPECT_EQ(read_to_eof(p.peer), "");
    asio::write(p.peer, asio::buffer(std::string("still open")));
    std::array<uint8_t, 32> buf{};
    auto n = rt()->block_on(reader.read_some(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "still open");
}

// A write that waits for room ends when its task is aborted, and the half keeps its descriptor:
// the bytes it wrote before are intact and what it writes afterwards still reaches the peer.
TEST_F(TcpHalves, AWriteAbortedWhileWaitingForRoomLeavesTheHalfUsable) {
    Pair p(true);
    auto halves = split_tcp(std::move(p.backend));
    ASSERT_TRUE(halves);
    auto writer = std::make_shared<TcpWriteHalf>(std::move(halves->second));
    const std::vector<uint8_t> big = test_support::pattern(4 << 20, 3);
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    auto task = rt()->spawn([](std::shared_ptr<TcpWriteHalf> w, std::vector<uint8_t> data,
                               std::shared_ptr<std::atomic<size_t>> done) -> Task<void> {
        while (done->load() < data.size()) {
            auto rest = std::span<const uint8_t>(data).subspan(done->load());
            auto n = co_await w->write_some(rest);
            if (!n || *n == 0) {
                co_return;
            }
            done->fetch_add(*n);
        }
    }(writer, big, sent));
    // The peer reads nothing, so the socket fills and the task waits for room.
    ASSERT_TRUE(test_support::wait_until([&] { return sent->load() > 0; }, 5s));
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(task.is_finished());
    ASSERT_LT(sent->load(), big.size());
    task.abort();
    ASSERT_TRUE(finishes_within(task, 2000ms));

    const size_t before = sent->load();
    std::string received(before, '\0');
    asio::read(p.peer, asio::buffer(received));
    EXPECT_EQ(std::memcmp(received.data(), big.data(), before), 0);
    auto after = rt()->block_on(writer->write_some(test_support::pattern(5, 9)));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, 5u);
    writer.reset();
    auto tail = read_to_eof(p.peer);
    EXPECT_EQ(tail.size(), 5u);
}

Bytes piece_bytes(size_t size, uint8_t seed) {
    return Bytes::copy_from(test_support::pattern(size, seed));
}

std::string as_text(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.span().data()), b.size());
}

// Direct writes, queued messages and the rest of a direct write the socket could not take all
// leave in the order they were given, while the backend reads slowly enough for the socket to
// fill now and then.
TEST_F(ConnectionDirectWrite, DirectAndQueuedBytesLeaveInTheOrderGiven) {
    Opened o = open_conn(true);
    ASSERT_TRUE(o.conn.direct);
    std::string received;
    std::thread reader([&] {
        std::vector<char> buf(16384);
        for (int turns = 0;; ++turns) {
            std::error_code ec;
            const size_t n = o.peer.read_some(asio::buffer(buf), ec);
            if (ec) {
                return;
            }
            received.append(buf.data(), n);
            if (turns % 32 == 0) {
                std::this_thread::sleep_for(5ms);
            }
        }
    });
    std::string expected;
    size_t written = 0, queued = 0;
    for (int i = 0; i < 240; ++i) {
        const size_t size = i % 7 == 0 ? 150'000 : 1 + (i * 37) % 3000;
        const Bytes piece = piece_bytes(size, static_cast<uint8_t>(i));
        expected += as_text(piece);
        if (i % 40 == 39) {
            std::this_thread::sleep_for(30ms);  // time to drain, so the next may go directly
        }
        if (i % 3 == 0) {
            ASSERT_TRUE(o.conn.data_tx.send(BackendMessage::data(piece)));
            continue;
        }
        const auto outcome = o.conn.direct->write_or_queue(piece, o.conn.data_tx);
        ASSERT_NE(outcome, DirectWrite::Outcome::Refused);
        ++(outcome == DirectWrite::Outcome::Written ? written : queued);
    }
    ASSERT_TRUE(o.conn.data_tx.send(BackendMessage::eof()));
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "bytes lost, doubled or reordered";
    // Both ways were taken, or the test showed nothing about their order.
    EXPECT_GT(written, 0u);
    EXPECT_GT(queued, 0u);
}

// A payload larger than the socket takes is written in part; the task holds the rest, and
// nothing written directly may cut into it while the backend does not read.
TEST_F(ConnectionDirectWrite, ThePartTheSocketDidNotTakeKeepsLaterBytesBehindIt) {
    Opened o = open_conn(true);
    const Bytes big = piece_bytes(1 << 20, 1);
    const Bytes tail = Bytes::copy_from(std::string_view("tail"));
    EXPECT_EQ(o.conn.direct->write_or_queue(big, o.conn.data_tx), DirectWrite::Outcome::Queued);
    std::this_thread::sleep_for(50ms);  // the task now waits for room with the rest in hand
    EXPECT_EQ(o.conn.direct->write_or_queue(tail, o.conn.data_tx), DirectWrite::Outcome::Queued);
    ASSERT_TRUE(o.conn.data_tx.send(BackendMessage::eof()));

    const std::string received = read_to_eof(o.peer);
    EXPECT_EQ(received.size(), big.size() + tail.size());
    EXPECT_TRUE(received == as_text(big) + "tail");
}

// Once the backend task has ended, nothing reaches the socket by the short way either, and the
// caller learns that the connection is gone.
TEST_F(ConnectionDirectWrite, NothingIsWrittenOnceTheTaskHasEnded) {
    Opened o = open_conn();
    const Bytes first = Bytes::copy_from(std::string_view("before"));
    // Queued while the task has not started yet, written at once after.
    EXPECT_NE(o.conn.direct->write_or_queue(first, o.conn.data_tx), DirectWrite::Outcome::Refused);
    std::string seen(first.size(), '\0');
    asio::read(o.peer, asio::buffer(seen));
    EXPECT_EQ(seen, "before");
    rt()->block_on(graceful_shutdown(o.conn, "chan", 7));
    const Bytes late = Bytes::copy_from(std::string_view("after"));
    EXPECT_EQ(o.conn.direct->write_or_queue(late, o.conn.data_tx), DirectWrite::Outcome::Refused);
    EXPECT_EQ(read_to_eof(o.peer), "");
}

TEST_F(BackendTask, WritesInOrderAndHalfClosesOnEofWhileThePeerCanStillAnswer) {
    Opened o = open_conn();
    EXPECT_FALSE(o.conn.closing->load());
    ASSERT_TRUE(o.conn.backend_task && o.conn.to_webrtc);

    std::string expected;
    for (int i = 0; i < 500; ++i) {
        const std::string piece = "msg-" + std::to_string(i) + ";";
        expected += piece;
        ASSERT_TRUE(o.conn.data_tx.send(BackendMessage::data(Bytes::copy_from(piece))));
    }
    ASSERT_TRUE(o.conn.data_tx.send(BackendMessage::data(Bytes())));
    // Larger than the socket buffers, so it goes out in several partial writes.
    const std::string big(8 << 20, 'z');
    expected += big;
    ASSERT_TRUE(o.conn.data_tx.send(BackendMessage::data(Bytes::copy_from(big))));
    ASSERT_TRUE(o.conn.data_tx.send(BackendMessage::eof()));

    const std::string received = read_to_eof(o.peer);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "bytes lost or reordered";
    EXPECT_FALSE(o.conn.backend_task->is_finished()) << "Eof must not end the backend task";

    asio::write(o.peer, asio::buffer(std::string("answer after eof")));
    o.peer.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(finishes_within(*o.conn.to_webrtc, 2000ms));
    EXPECT_EQ(*o.returned, "answer after eof");

    // Data after Eof fails on the half-closed socket and ends the task.
    ASSERT_TRUE(o.conn.data_tx.send(BackendMessage::data(Bytes::copy_from("late"))));
    EXPECT_TRUE(finishes_within(*o.conn.backend_task, 2000ms));
    rt()->block_on(graceful_shutdown(o.conn, "chan", 7));
}

// A real socket whose writes each take a while, so the backend is still busy when a shutdown
// begins.
class SlowStream final : public BackendStream {
  public:
    explicit SlowStream(TcpWriteHalf w) : inner_(std::nullopt, std::move(w)) {}
    Task<IoResult<size_t>> read_some(std::span<uint8_t> buf) override {
        return inner_.read_some(buf);
    }
    Task<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override {
        co_await platform::async::sleep(Duration::from_millis(60));
        co_return co_await inner_.write_some(buf);
    }
    size_t write_now(std::span<const uint8_t> buf) override { return inner_.write_now(buf); }
    Task<IoResult<void>> flush() override { return inner_.flush(); }
    Task<IoResult<void>> shutdown_write_half() override { return inner_.shutdown_write_half(); }

  private:
    TcpHalvesStream inner_;
};

// The task has taken a message off its queue and is still writing it: the queue is empty, yet a
// direct write now would overtake that message.
TEST_F(ConnectionDirectWrite, AMessageTheTaskIsStillWritingKeepsDirectWritesBehindIt) {
    Pair p;
    auto halves = split_tcp(std::move(p.backend));
    ASSERT_TRUE(halves);
    auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
    auto direct = std::make_shared<DirectWrite>("chan", 4);
    auto backend = rt()->spawn(
        run_backend_task("chan", std::make_unique<SlowStream>(std::move(halves->second)),
                         std::move(rx), TrafficObserverSlot(), 4, direct));
    ASSERT_TRUE(tx.send(BackendMessage::data(Bytes::copy_from(std::string_view("first,")))));
    ASSERT_TRUE(test_support::wait_until([&] { return tx.len() == 0; }, 2s));
    EXPECT_EQ(direct->write_or_queue(Bytes::copy_from(std::string_view("second")), tx),
              DirectWrite::Outcome::Queued);
    ASSERT_TRUE(tx.send(BackendMessage::eof()));
    std::string seen(12, '\0');
    asio::read(p.peer, asio::buffer(seen));
    EXPECT_EQ(seen, "first,second");
}

TEST_F(GracefulShutdown, DrainsTheQueueAndEndsTheBackendBeforeCancellingTheOutboundTask) {
    Pair p;
    auto halves = split_tcp(std::move(p.backend));
    ASSERT_TRUE(halves);
    auto backend_done_at_cancel = std::make_shared<std::atomic<int>>(-1);
    CancellationToken token;
    auto backend_slot = std::make_shared<TaskHandle<void>>();
    auto outbound = rt()->spawn([](CancellationToken t, std::shared_ptr<TaskHandle<void>> backend,
                                   std::shared_ptr<std::atomic<int>> seen) -> Task<void> {
        co_await t.cancelled();
        *seen = backend->is_finished() ? 1 : 0;
    }(token, backend_slot, backend_done_at_cancel));

    auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
    auto stream = std::make_unique<SlowStream>(std::move(halves->second));
    auto backend = rt()->spawn(
        run_backend_task("chan", std::move(stream), std::move(rx), TrafficObserverSlot(), 9));
    *backend_slot = backend;
    Conn conn{std::move(tx), token,    std::make_shared<std::atomic<bool>>(false),
              backend,       outbound, nullptr};
    for (const char* piece : {"one,", "two,", "three,", "four"}) {
        ASSERT_TRUE(conn.data_tx.send(BackendMessage::data(Bytes::copy_from(piece))));
    }

    const auto start = std::chrono::steady_clock::now();
    rt()->block_on(graceful_shutdown(conn, "chan", 9));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    EXPECT_EQ(read_to_eof(p.peer), "one,two,three,four");
    EXPECT_EQ(backend_done_at_cancel->load(), 1);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(conn.backend_task.has_value());
    EXPECT_FALSE(conn.to_webrtc.has_value());
    EXPECT_FALSE(conn.data_tx.send(BackendMessage::eof())) << "data_tx must refuse after shutdown";

    // A second run finds nothing to wait for.
    const auto again = std::chrono::steady_clock::now();
    rt()->block_on(graceful_shutdown(conn, "chan", 9));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 200ms);
}

TEST_F(GracefulShutdown, TasksThatFailedOrEndedAlreadyCostNoWait) {
    // An outbound task that panicked, one that ended, and no outbound task at all.
    const std::vector<std::optional<bool>> outbound_panics = {true, false, std::nullopt};
    for (const auto& panics : outbound_panics) {
        auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
        auto backend = rt()->spawn([]() -> Task<void> {
            throw std::runtime_error("backend broke");
            co_return;
        }());
        std::optional<TaskHandle<void>> outbound;
        if (panics) {
            outbound = rt()->spawn([](bool p) -> Task<void> {
                if (p) {
                    throw std::runtime_error("outbound broke");
                }
                co_return;
            }(*panics));
        }
        CancellationToken token;
        Conn conn{std::move(tx), token,    std::make_shared<std::atomic<bool>>(false),
                  backend,       outbound, nullptr};
        ASSERT_TRUE(finishes_within(backend, 1000ms));
        const auto start = std::chrono::steady_clock::now();
        rt()->block_on(graceful_shutdown(conn, "chan", 1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        // The token is cancelled only for an outbound task to watch.
        EXPECT_EQ(token.is_cancelled(), panics.has_value());
    }
}

TEST_F(GracefulShutdown, AbortsAStalledBackendAfter2sAndADeafOutboundTaskAfter3sMore) {
    Pair p;  // the peer never reads, so the backend's write stalls once the buffers are full
    p.peer.set_option(asio::socket_base::receive_buffer_size(4096));
    p.backend.set_option(asio::socket_base::send_buffer_size(4096));
    auto halves = split_tcp(std::move(p.backend));
    ASSERT_TRUE(halves);
    CancellationToken token;
    auto cancelled_at = std::make_shared<std::atomic<int64_t>>(0);
    auto outbound = rt()->spawn(
        [](CancellationToken t, std::shared_ptr<std::atomic<int64_t>> at) -> Task<void> {
            co_await t.cancelled();
            *at = std::chrono::steady_clock::now().time_since_epoch().count();
            co_await platform::async::sleep(Duration::from_secs(60));  // ignores the cancellation
        }(token, cancelled_at));
    auto [tx, rx] = platform::async::unbounded_channel<BackendMessage>();
    auto backend = rt()->spawn(run_backend_task(
        "chan", std::make_unique<TcpHalvesStream>(std::nullopt, std::move(halves->second)),
        std::move(rx), TrafficObserverSlot(), 3));
    Conn conn{std::move(tx), token,    std::make_shared<std::atomic<bool>>(false),
              backend,       outbound, nullptr};
    ASSERT_TRUE(
        conn.data_tx.send(BackendMessage::data(Bytes::copy_from(std::string(8 << 20, 'x')))));

    const auto start = std::chrono::steady_clock::now();
    rt()->block_on(graceful_shutdown(conn, "chan", 3));
    const auto total = std::chrono::steady_clock::now() - start;
    const auto to_cancel = std::chrono::steady_clock::time_point(
                               std::chrono::steady_clock::duration(cancelled_at->load())) -
                           start;

    EXPECT_GE(to_cancel, 2s);
    EXPECT_LT(to_cancel, 2500ms);
    EXPECT_GE(total, 5s);
    EXPECT_LT(total, 6s);
    for (const auto* h : {&backend, &outbound}) {
        auto outcome = h->wait_for(1s);
        ASSERT_TRUE(outcome.has_value()) << "an aborted task must end";
        ASSERT_FALSE(outcome->has_value());
        EXPECT_TRUE(platform::async::is_cancellation(outcome->error()));
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
