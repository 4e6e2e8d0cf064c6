/*
 * Tests write_all against a real loopback TCP pair and a hand-made stream. One test checks that a
 * large payload arrives whole and in order through many partial writes. The other checks that a
 * reset peer yields an error value, that a time limit cancels a blocked write, and that a stream
 * accepting zero bytes ends with WriteZero rather than looping. Both run on one shared two-worker
 * runtime, with a reader task spawned beside the writer.
 */
#include "platform/async/write_all.hpp"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include "platform/async/async.hpp"
#include "test-support/loopback.hpp"

using namespace platform::async;
using asio::ip::tcp;
using test_support::connect_on_loopback;
using test_support::read_to_end;

namespace {

// The runtime is created on the first call only, and every later call and test reuses it.
std::shared_ptr<Runtime> write_rt() {
    static auto r = Runtime::create(2);
    return r;
}

// Far more than a loopback socket buffers, so that the kernel takes it in many partial writes.
std::vector<uint8_t> large_payload() {
    // The buffer is 8 MiB. iota on uint8_t wraps, repeating 0..255. The last index, 8388607, would
    // hold 255, so setting it to 0xEE makes a lost or misplaced final byte fail the memcmp.
    std::vector<uint8_t> bytes(8 * 1024 * 1024);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    bytes.back() = 0xEE;
    return bytes;
}

// A stream that accepts nothing and reports no error, as a broken one may.
struct StalledStream {
    using executor_type = asio::any_io_executor;
    // Holds the executor that completions are posted to; it must be set before any write.
    executor_type ex;
    executor_type get_executor() { return ex; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers&, Token&& token) {
        // Completes with success and 0 bytes, posted rather than called inline, so each round goes
        // through the executor.
        return asio::async_initiate<Token, void(std::error_code, size_t)>(
            [](auto handler, executor_type ex) {
                asio::post(ex, [h = std::move(handler)]() mutable { h(std::error_code{}, 0); });
            },
            token, ex);
    }
};

}  // namespace

TEST(WriteAll, DeliversEveryByteInOrderThroughPartialWrites) {
    const std::vector<uint8_t> payload = large_payload();
    const std::string received =
        write_rt()->block_on([](const std::vector<uint8_t>* payload) -> Task<std::string> {
            auto conn = co_await connect_on_loopback();
            // A 16 KiB send buffer on the writing side makes the kernel take the 8 MiB in many
            // short writes.
            conn.accepted.set_option(asio::socket_base::send_buffer_size(16 * 1024));
            // The reader runs beside the writer, so the writer keeps meeting a full socket buffer.
            auto reader = write_rt()->spawn([](tcp::socket client) -> Task<std::string> {
                co_return co_await read_to_end(client);
            }(std::move(conn.client)));
            auto written = co_await write_all(conn.accepted, *payload);
            EXPECT_TRUE(written) << written.error().message();
            // Half-closing gives the reader end-of-stream, so read_to_end returns and join can
            // complete.
            conn.accepted.shutdown(tcp::socket::shutdown_send);
            auto got = co_await reader.join();
            // On a reader failure, the placeholder string's size differs from the payload's, so
            // the size assertion fails.
            co_return got ? *got : "<reader failed>";
        }(&payload));
    ASSERT_EQ(received.size(), payload.size());
    EXPECT_TRUE(std::memcmp(payload.data(), received.data(), payload.size()) == 0);
}

TEST(WriteAll, FailuresAreValuesAndCancellationIsAnException) {
    write_rt()->block_on([]() -> Task<void> {
        const std::vector<uint8_t> payload = large_payload();

        auto gone = co_await connect_on_loopback();
        // Linger with a zero timeout makes close send a reset instead of an orderly shutdown; the
        // sleep lets it reach the accepted side.
        gone.client.set_option(asio::socket_base::linger(true, 0));
        gone.client.close();  // a reset
        co_await sleep(Duration::from_millis(20));
        auto reset = co_await write_all(gone.accepted, payload);
        EXPECT_TRUE(!reset && (reset.error() == asio::error::connection_reset ||
                               reset.error() == asio::error::broken_pipe))
            << (reset ? "a write to a reset connection succeeded" : reset.error().message());

        // The peer reads nothing, so the write can only end by being cancelled.
        auto stuck = co_await connect_on_loopback();
        // Small buffers on both ends, and no reads by the client, fill the path quickly, so only
        // the 100 ms timeout ends the write and an empty optional is expected.
        stuck.accepted.set_option(asio::socket_base::send_buffer_size(16 * 1024));
        stuck.client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        auto limited =
            co_await timeout(Duration::from_millis(100), write_all(stuck.accepted, payload));
        EXPECT_FALSE(limited) << "the time limit was reported as a finished write";

        StalledStream stalled_stream;
        stalled_stream.ex = co_await asio::this_coro::executor;
        auto stalled = co_await write_all(stalled_stream, payload);
        const std::error_code stalled_error = stalled ? std::error_code{} : stalled.error();
        // A successful write of zero bytes is turned into WriteErrc::WriteZero, which also carries
        // the message checked below.
        EXPECT_EQ(stalled_error, WriteErrc::WriteZero);
        EXPECT_EQ(stalled_error.message(), "write zero");
    }());
}
