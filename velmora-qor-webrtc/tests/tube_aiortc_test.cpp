// A client tube answering python3-aiortc's offer, as a tube answers a peer it did not make: the
// peer's data channel becomes the tube's channel, one tunnelled connection reaches a loopback
// backend and carries its bytes there and back, and the peer closing the control connection
// closes the tube.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "test-support/child_process.hpp"
#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/tests/support/tube_pair.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Echoes every byte back and counts the connections that reached their end.
struct TubeAiortcEcho {
    std::shared_ptr<std::atomic<size_t>> ended = std::make_shared<std::atomic<size_t>>(0);
    void operator()(tcp::socket& s) const {
        std::vector<char> buf(65536);
        std::error_code ec;
        while (!ec) {
            const size_t n = s.read_some(asio::buffer(buf), ec);
            if (!ec) {
                asio::write(s, asio::buffer(buf.data(), n), ec);
            }
        }
        ++*ended;
    }
};

std::optional<nlohmann::json> tube_aiortc_line(ChildProcess& aiortc,
                                               std::chrono::milliseconds limit) {
    auto line = aiortc.read_line(limit);
    if (!line) {
        return std::nullopt;
    }
    return nlohmann::json::parse(*line, nullptr, false);
}

TEST(TubeAiortc, ClientTubeAnswersAiortcAndTunnelsOneConnectionUntilThePeerCloses) {
    REQUIRE_LOOPBACK_ONLY();
    constexpr size_t kSize = 300'000;
    TubeAiortcEcho echo;
    ThreadServer backend(echo);
    ChildProcess aiortc(
        {"/usr/bin/python3",
         (source_root() / "velmora-qor-webrtc/tests/support/tunnel_aiortc_peer.py").string(),
         "from-aiortc", std::to_string(kSize)});
    ASSERT_TRUE(aiortc.running());
    auto offer = tube_aiortc_line(aiortc, 30s);
    ASSERT_TRUE(offer && offer->value("type", "") == "offer") << "aiortc sent no offer";

    // aiortc puts every candidate in its description, so the tube answers with all of its own.
    auto created = create_tube_end({
        .conversation_id = "aiortc-client",
        .settings = forwarding_tunnel_settings(backend.port()),
        .trickle_ice = false,
        .offer = platform::text::base64_encode(offer->at("sdp").get<std::string>()),
    });
    ASSERT_TRUE(created) << created.error();
    TubeEnd client = std::move(created->end);
    client.read_signals();
    EXPECT_FALSE(created->result.contains("offer"));
    EXPECT_FALSE(created->result.contains("actual_local_listen_addr"));
    ASSERT_TRUE(created->result.contains("answer"));
    const std::string answer = platform::text::base64_decode(created->result["answer"]).first;
    ASSERT_TRUE(aiortc.write_line(nlohmann::json{{"type", "answer"}, {"sdp", answer}}.dump()));

    EXPECT_TRUE(wait_until([&] { return client.status() == TubeStatus::Ready; }, 30s))
        << "the tube never became Ready";
    auto report = tube_aiortc_line(aiortc, 60s);
    ASSERT_TRUE(report) << "aiortc reported nothing of its tunnelled connection";
    EXPECT_EQ(report->value("opened", false), true) << report->dump();
    EXPECT_EQ(report->value("pong", false), true) << report->dump();
    EXPECT_EQ(report->value("echoed", size_t{0}), kSize) << report->dump();
    EXPECT_EQ(report->value("match", false), true) << report->dump();
    // aiortc closed connection 1 after its echo: the tube's channel lets the backend go.
    EXPECT_TRUE(wait_until([&] { return echo.ended->load() == 1; }, 10s));

    ASSERT_TRUE(aiortc.write_line(R"({"cmd": "close"})"));
    auto sent = tube_aiortc_line(aiortc, 10s);
    ASSERT_TRUE(sent && sent->value("event", "") == "close sent");
    EXPECT_TRUE(
        wait_until([&] { return !client.tube() && client.signal_reader.is_finished(); }, 20s))
        << "the tube outlived its control connection";
    EXPECT_FALSE(TubeRegistry::instance().tube_id_for_conversation("aiortc-client"));
}

}  // namespace
}  // namespace velmora_qor_webrtc
