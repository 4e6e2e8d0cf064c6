// The database-proxy handshake against a scripted proxy on loopback.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "velmora-qor-webrtc/src/channel/connections/db_proxy.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"
#include "velmora-qor-webrtc/tests/support/scripted_server.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using channel::DbParams;
using Params = std::map<std::string, std::string>;
using Outcome = tl::expected<std::string, std::string>;

platform::async::Task<Outcome> handshake_with(asio::ip::tcp::endpoint proxy, Params params,
                                              std::string db_type) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(proxy, asio::use_awaitable);
    DbParams shared(std::move(params));
    co_return co_await channel::perform_database_proxy_handshake(
        socket, "ch", "conv", 7, std::move(db_type), shared, BufferPool::create());
}

struct ProxyCase {
    const char* name;
    Params params;
    std::vector<ScriptStep> script;
    Outcome expected;
    std::vector<std::string> proxy_received;
    // Keeps ctest's listing to the case's name.
    friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
};

class DbProxyHandshake : public WithRuntime, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(DbProxyHandshake, FollowsTheProxysScript) {
    const ProxyCase& c = GetParam();
    ScriptedServer proxy(c.script);
    const Outcome got = rt()->block_on(handshake_with(proxy.endpoint(), c.params, "mysql"));
    EXPECT_EQ(got, c.expected);
    ASSERT_EQ(proxy.received().size(), 1u);
    EXPECT_EQ(proxy.received()[0], c.proxy_received);
}

using S = ScriptStep;
const Params kDbParams{
    {"hostname", "db.local"}, {"port", "5432"}, {"conversation_id", "conv-9"}, {"username", "ü"}};

INSTANTIATE_TEST_SUITE_P(
    Scripts, DbProxyHandshake,
    ::testing::Values(
        ProxyCase{
            "names_map_to_params_in_the_proxys_order",
            kDbParams,
            {S::read(),
             S::write("4.args,11.target_host,11.target_port,11.session_uid,8.username,8.database;"),
             S::read(), S::write("5.ready,4.s-42;"), S::hold()},
            Outcome(""),
            {"6.select,5.mysql;", "7.connect,8.db.local,4.5432,6.conv-9,1.ü,0.;"}},
        ProxyCase{"args_without_names_and_ready_without_id",
                  kDbParams,
                  {S::read(), S::write("4.args;"), S::read(), S::write("5.ready;"), S::hold()},
                  Outcome(""),
                  {"6.select,5.mysql;", "7.connect;"}},
        ProxyCase{"bytes_behind_ready_in_the_same_read_are_kept",
                  kDbParams,
                  {S::read(), S::write("4.args;"), S::read(), S::write("5.ready,1.x;HELLO\x01"),
                   S::hold()},
                  Outcome("HELLO\x01"),
                  {"6.select,5.mysql;", "7.connect;"}},
        ProxyCase{"sync_instead_of_args",
                  kDbParams,
                  {S::read(), S::write("4.sync;"), S::hold()},
                  tl::make_unexpected(std::string("Expected opcode 'args', got 'sync'")),
                  {"6.select,5.mysql;"}},
        ProxyCase{
            "error_instruction",
            kDbParams,
            {S::read(), S::write("5.error,16.no such database,3.519;"), S::hold()},
            tl::make_unexpected(std::string(
                "Proxy sent error 'error' ([\"no such database\", \"519\"]) during handshake")),
            {"6.select,5.mysql;"}},
        ProxyCase{"proxy_closes_after_args",
                  kDbParams,
                  {S::read(), S::write("4.args;"), S::read(), S::close()},
                  tl::make_unexpected(
                      std::string("EOF during DatabaseProxy handshake while waiting for 'ready'")),
                  {"6.select,5.mysql;", "7.connect;"}}),
    [](const auto& info) { return std::string(info.param.name); });

class DbProxyLimits : public WithRuntime {};

TEST_F(DbProxyLimits, LengthAboveTheLimitFailsThePeek) {
    ScriptedServer proxy({S::read(), S::write("1000001.x;"), S::hold()});
    const Outcome got = rt()->block_on(handshake_with(proxy.endpoint(), {}, "auto"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().rfind("Error peeking instruction while expecting 'args': ", 0), 0u)
        << got.error();
}

// Elements of bounded length, but ever more of them: the instruction never ends.
TEST_F(DbProxyLimits, InstructionThatNeverEndsIsNotBufferedWithoutBound) {
    std::string endless = "4.args";
    while (endless.size() <= channel::kMaxProxyInstruction + 4096) {
        endless += ",1.a";
    }
    ScriptedServer proxy({S::read(), S::write(endless), S::hold()});
    const Outcome got = rt()->block_on(handshake_with(proxy.endpoint(), {}, "auto"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "DatabaseProxy instruction while expecting 'args' exceeds 1048576 bytes");
}

TEST(DbProxyParams, ValueForEachRequestedName) {
    struct Row {
        Params params;
        const char* name;
        const char* value;
    };
    const std::vector<Row> rows{
        {{{"hostname", "h"}, {"target_host", "t"}}, "target_host", "h"},
        {{{"target_host", "t"}}, "target_host", "t"},
        {{{"port", "1"}, {"target_port", "2"}}, "target_port", "1"},
        {{{"target_port", "2"}}, "target_port", "2"},
        {{{"sessionUid", "b"}, {"conversation_id", "c"}}, "session_uid", "b"},
        {{{"session_uid", "a"}, {"sessionUid", "b"}}, "session_uid", "a"},
        {{{"conversation_id", "c"}}, "session_uid", "c"},
        {{{"hostname", "h"}}, "hostname", "h"},
        {{}, "password", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(channel::proxy_param_value(row.params, row.name), row.value) << row.name;
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc
