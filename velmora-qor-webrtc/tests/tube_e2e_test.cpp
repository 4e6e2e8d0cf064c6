// Two tubes of one process, made through the registry and joined through their signalling the
// way two applications would join them: TCP crosses the server tube's listener, the data channel
// and the client tube's channel to a loopback backend and back, byte for byte; a close from either
// side takes both tubes out of the registry and the metrics, and gives back every task,
// descriptor and port they took.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "test-support/bytes.hpp"
#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"
#include "velmora-qor-webrtc/tests/support/run_loop_harness.hpp"
#include "velmora-qor-webrtc/tests/support/tube_pair.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using asio::ip::tcp;

std::string tube_e2e_body(size_t size, uint8_t seed) {
    const std::vector<uint8_t> bytes = pattern(size, seed);
    return std::string(bytes.begin(), bytes.end());
}

// Echoes until the client's end of stream, then ends its own side, so that the client's
// half-close has to cross the tunnel before the client sees its own end.
struct TubeE2eEcho {
    std::shared_ptr<std::atomic<size_t>> ends_seen = std::make_shared<std::atomic<size_t>>(0);

    void operator()(tcp::socket& s) const {
        std::vector<char> buf(65536);
        for (;;) {
            std::error_code ec;
            const size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::eof) {
                ++*ends_seen;
                break;
            }
            if (ec) {
                return;
            }
            asio::write(s, asio::buffer(buf.data(), n), ec);
            if (ec) {
                return;
            }
        }
        std::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
    }
};

// Sends `data` through the forward from a thread of its own, then half-closes, while this thread
// reads the echo to its end: a whole echo never fits in the socket buffers of one direction.
Received tube_e2e_echo_through(const tcp::endpoint& at, const std::string& data,
                               std::chrono::milliseconds limit) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(at, ec);
    if (ec) {
        return {};
    }
    s.set_option(tcp::no_delay(true), ec);
    std::thread writer([&] {
        std::error_code wec;
        asio::write(s, asio::buffer(data), wec);
        s.shutdown(tcp::socket::shutdown_send, wec);
    });
    Received got = read_until_eof(s, limit);
    writer.join();
    return got;
}

bool tube_e2e_refuses_connections(const tcp::endpoint& at) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(at, ec);
    return static_cast<bool>(ec);
}

// The "channel_closed" signals of a tube, their data parsed.
std::vector<nlohmann::json> tube_e2e_closed_signals(const TubeEnd& end) {
    std::vector<nlohmann::json> out;
    for (const SignalMessage& m : end.signals->snapshot()) {
        if (m.kind == "channel_closed") {
            out.push_back(nlohmann::json::parse(m.data, nullptr, false));
        }
    }
    return out;
}

bool tube_e2e_in_metrics(const std::string& tube_id) {
    for (const auto& record : metrics::METRICS_COLLECTOR().registrations()) {
        if (record.tube_id == tube_id) {
            return true;
        }
    }
    return false;
}

enum class ClosingSide { Server, Client };

struct TubeE2eCase {
    bool trickle_ice;
    const char* name;
};

class TubeEndToEnd : public ::testing::TestWithParam<TubeE2eCase> {
  protected:
    void SetUp() override { REQUIRE_LOOPBACK_ONLY(); }

    // One pair from creation to removal, checked at every step.
    void cycle(ClosingSide closing) {
        SCOPED_TRACE(closing == ClosingSide::Server ? "closed from the server tube"
                                                    : "closed from the client tube");
        const bool trickle = GetParam().trickle_ice;
        TubeE2eEcho echo;
        ThreadServer backend(echo);
        auto opened = TubePair::open({.trickle_ice = trickle, .target_port = backend.port()});
        ASSERT_TRUE(opened) << opened.error();
        const TubePair& pair = **opened;
        ASSERT_TRUE(pair.wait_ready())
            << "server " << status_text(pair.server()) << ", client " << status_text(pair.client());

        const auto ids = TubeRegistry::instance().all_tube_ids();
        for (const TubeEnd* end : {&pair.server(), &pair.client()}) {
            EXPECT_NE(std::find(ids.begin(), ids.end(), end->tube_id), ids.end());
            EXPECT_TRUE(metrics::METRICS_COLLECTOR().is_registered(end->conversation_id))
                << end->conversation_id;
            // Trickle ICE carries every candidate as a signal; without it none is signalled.
            if (trickle) {
                EXPECT_GT(end->signals_of_kind("icecandidate"), 0u) << end->tube_id;
            } else {
                EXPECT_EQ(end->signals_of_kind("icecandidate"), 0u) << end->tube_id;
            }
        }

        const std::string mebibyte = tube_e2e_body(1 << 20, 7);
        Received got = tube_e2e_echo_through(pair.listening(), mebibyte, 60s);
        EXPECT_TRUE(got.eof) << "the backend's end of stream never came back";
        ASSERT_EQ(got.bytes.size(), mebibyte.size());
        EXPECT_TRUE(got.bytes == mebibyte) << "the echo differs from what was sent";

        constexpr size_t kClients = 20;
        constexpr size_t kEach = 64 * 1024;
        std::vector<Received> results(kClients);
        std::vector<std::thread> clients;
        for (size_t i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                results[i] = tube_e2e_echo_through(
                    pair.listening(), tube_e2e_body(kEach, static_cast<uint8_t>(100 + i)), 60s);
            });
        }
        for (auto& t : clients) {
            t.join();
        }
        for (size_t i = 0; i < kClients; ++i) {
            EXPECT_TRUE(results[i].eof) << "client " << i;
            EXPECT_TRUE(results[i].bytes == tube_e2e_body(kEach, static_cast<uint8_t>(100 + i)))
                << "client " << i << " got " << results[i].bytes.size() << " bytes";
        }
        EXPECT_TRUE(wait_until([&] { return echo.ends_seen->load() == kClients + 1; }, 10s))
            << echo.ends_seen->load() << " ends of stream reached the backend";

        const TubeEnd& closed = closing == ClosingSide::Server ? pair.server() : pair.client();
        auto answer = pair.close(closed);
        EXPECT_TRUE(answer) << answer.error();
        EXPECT_TRUE(pair.wait_gone(20s))
            << "server " << status_text(pair.server()) << ", client " << status_text(pair.client())
            << "; readers ended: " << pair.server().signal_reader.is_finished() << "/"
            << pair.client().signal_reader.is_finished();

        // The registry told Python that the closed tube's channel went with the tube.
        bool told = false;
        for (const nlohmann::json& data : tube_e2e_closed_signals(closed)) {
            if (data.value("outcome", "") == "tube_closed") {
                told = true;
                EXPECT_EQ(data["close_reason"]["code"], 12) << data.dump();
                EXPECT_EQ(data["close_reason"]["name"], "AdminClosed") << data.dump();
            }
        }
        EXPECT_TRUE(told) << "no channel_closed signal with the outcome tube_closed";

        for (const TubeEnd* end : {&pair.server(), &pair.client()}) {
            EXPECT_FALSE(metrics::METRICS_COLLECTOR().is_registered(end->conversation_id))
                << end->conversation_id;
            EXPECT_FALSE(tube_e2e_in_metrics(end->tube_id)) << end->tube_id;
            EXPECT_FALSE(TubeRegistry::instance().tube_id_for_conversation(end->conversation_id))
                << end->conversation_id;
        }
        EXPECT_TRUE(wait_until([&] { return tube_e2e_refuses_connections(pair.listening()); }, 5s))
            << "the server tube's listener still accepts";
    }

    static std::string status_text(const TubeEnd& end) {
        auto s = end.status();
        return s ? std::string(tube_status_name(*s)) : std::string("gone");
    }
};

TEST_P(TubeEndToEnd, ForwardsTcpExactlyAndLeavesNothingBehindWhicheverSideCloses) {
    // The first cycle starts what lives as long as the process (the registry actor, the metrics
    // tasks, the stack's threads); what the later cycles leave behind is theirs.
    cycle(ClosingSide::Server);
    ASSERT_FALSE(HasFatalFailure());
    const size_t descriptors = open_descriptors();
    const size_t tasks = get_runtime()->live_tasks();
    for (ClosingSide closing : {ClosingSide::Client, ClosingSide::Server}) {
        cycle(closing);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(wait_until([&] { return open_descriptors() <= descriptors; }, 10s))
            << open_descriptors() << " descriptors open, " << descriptors
            << " after the first cycle";
        // Some of a closed tube's tasks end on their own bounded timers, 10 to 15 s after the
        // close.
        EXPECT_TRUE(wait_until([&] { return get_runtime()->live_tasks() <= tasks; }, 30s))
            << get_runtime()->live_tasks() << " tasks alive, " << tasks << " after the first cycle";
    }
}

INSTANTIATE_TEST_SUITE_P(Signalling, TubeEndToEnd,
                         ::testing::Values(TubeE2eCase{true, "Trickle"},
                                           TubeE2eCase{false, "WholeDescriptions"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The router hears from the client tube only: "connection_open" once its data channel opens, and
// "connection_close" when its channel ends because the server side closed. A server tube never
// reports, whatever its device configuration.
TEST(TubeRouterReports, ClientTubeReportsOpenAndCloseAndServerTubeNothing) {
    REQUIRE_LOOPBACK_ONLY();
    auto& router = router_test::StandInRouter::get();
    const router_test::Device device = router.new_device();
    router.server().reset();

    TubeE2eEcho echo;
    ThreadServer backend(echo);
    auto opened = TubePair::open({.target_port = backend.port(),
                                  .server_vlt_config = device.config(),
                                  .client_vlt_config = device.config()});
    ASSERT_TRUE(opened) << opened.error();
    const TubePair& pair = **opened;
    ASSERT_TRUE(pair.wait_ready());

    // The reports of one kind that carry `token`.
    auto reports = [&](const std::string& type, const std::string& token) {
        std::vector<nlohmann::json> out;
        for (const auto& request : router.requests_to(router_test::kStatePath)) {
            auto body =
                nlohmann::json::parse(request.at("body").get<std::string>(), nullptr, false);
            if (body.is_object() && body.value("type", "") == type &&
                body.value("token", "") == token) {
                out.push_back(body);
            }
        }
        return out;
    };
    ASSERT_TRUE(
        wait_until([&] { return !reports("connection_open", "e2e-client-token").empty(); }, 10s))
        << "the client tube never reported its data channel open";
    auto open_reports = reports("connection_open", "e2e-client-token");
    EXPECT_EQ(open_reports.size(), 1u);
    EXPECT_FALSE(open_reports.front().contains("terminated")) << open_reports.front().dump();

    auto answer = pair.close(pair.server());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(pair.wait_gone(20s));
    ASSERT_TRUE(
        wait_until([&] { return !reports("connection_close", "e2e-client-token").empty(); }, 10s))
        << "the client tube never reported its channel closed";
    auto close_reports = reports("connection_close", "e2e-client-token");
    EXPECT_EQ(close_reports.size(), 1u);
    EXPECT_EQ(close_reports.front().value("terminated", false), true)
        << close_reports.front().dump();
    for (const char* type : {"connection_open", "connection_close"}) {
        EXPECT_TRUE(reports(type, "e2e-server-token").empty()) << "the server tube sent " << type;
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
