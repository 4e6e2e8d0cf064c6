#include <gtest/gtest.h>

#include "fake_guacd.hpp"

namespace tessel_guacd::testing {
namespace {

using Level = platform::log::Level;

const std::string kReady = "5.ready,6.$ab12c;";

std::vector<std::string> warnings() {
    return handshake_log().at_level(kLogTarget, Level::Warn);
}

HandshakeRun answer_select_then_connect(ParamMap params, std::string args,
                                        SharedGuacdParams* shared = nullptr) {
    auto handle = make_params(std::move(params));
    if (shared != nullptr) {
        *shared = handle;
    }
    return run_against_fake_guacd({{"select", {std::move(args)}}, {"connect", {kReady}}}, handle);
}

struct NewSessionCase {
    const char* name;
    ParamMap params;
    std::string args;
    std::string sent;
    std::vector<std::string> warns;
};

TEST(GuacdHandshake, NewSessionSendsExactlyTheseBytes) {
    const std::string no_media = "5.audio;5.video;5.image;";
    const std::vector<NewSessionCase> cases = {
        {"full rdp session, values in guacd's order",
         {{"protocol", "rdp"},
          {"hostname", "10.0.0.5"},
          {"port", "3389"},
          {"username", "CORP\\alice"},
          {"password", "s3cret"},
          {"width", "1280"},
          {"audio", R"(["audio/L16"])"},
          {"image", "image/png,image/jpeg"},
          {"ignore-cert", "true"},
          {"foo-bar", "x"}},
         "4.args,13.VERSION_1_5_0,8.hostname,4.port,6.domain,8.username,8.password,5.width,"
         "6.height,3.dpi,11.ignore-cert,16.enable-wallpaper;",
         "6.select,3.rdp;4.size,4.1280,3.768,2.96;5.audio,9.audio/L16;5.video;"
         "5.image,9.image/png,10.image/jpeg;"
         "7.connect,13.VERSION_1_5_0,8.10.0.0.5,4.3389,4.CORP,5.alice,6.s3cret,4.1280,3.768,2.96,"
         "4.true,0.;",
         {"Guacd Handshake: 1 connect parameter(s) were supplied but not requested by guacd for "
          "this protocol and have been discarded (channel_id: chan-1, conversation_id: conv-1, "
          "protocol: rdp, dropped: foobar)"}},
        {"guacd's order wins over any order of the map",
         {{"protocol", "vnc"}, {"hostname", "localhost"}, {"port", "5900"}},
         "4.args,13.VERSION_1_5_0,4.port,8.hostname;",
         "6.select,3.vnc;4.size,4.1024,3.768,2.96;" + no_media +
             "7.connect,13.VERSION_1_5_0,4.5900,9.localhost;",
         {}},
        {"args holding only the version",
         {{"protocol", "rdp"}},
         "4.args,13.VERSION_1_5_0;",
         "6.select,3.rdp;4.size,4.1024,3.768,2.96;" + no_media + "7.connect,13.VERSION_1_5_0;",
         {}},
        {"args without any argument",
         {{"protocol", "rdp"}},
         "4.args;",
         "6.select,3.rdp;4.size,4.1024,3.768,2.96;" + no_media + "7.connect,13.VERSION_1_5_0;",
         {"'args' instruction missing version, defaulting to VERSION_1_5_0 (channel_id: chan-1, "
          "conversation_id: conv-1, conn_no: 7)"}},
        {"an older version is answered in that version",
         {{"protocol", "ssh"}, {"hostname", "h"}},
         "4.args,13.VERSION_1_3_0,8.hostname;",
         "6.select,3.ssh;4.size,4.1024,3.768,2.96;" + no_media + "7.connect,13.VERSION_1_3_0,1.h;",
         {"Guacd version mismatch. Expected: 'VERSION_1_5_0', Received: 'VERSION_1_3_0'. "
          "Proceeding with received version for connect. (channel_id: chan-1, conversation_id: "
          "conv-1, conn_no: 7)"}},
        {"names match in normalised form",
         {{"protocol", "rdp"}, {"EnableWallpaper", "true"}, {"enable_theming", "false"}},
         "4.args,13.VERSION_1_5_0,16.enable-wallpaper,14.enable-theming,21.Enable_Font_Smoothing;",
         "6.select,3.rdp;4.size,4.1024,3.768,2.96;" + no_media +
             "7.connect,13.VERSION_1_5_0,4.true,5.false,0.;",
         {}},
        {"multi-byte values are counted in characters",
         {{"protocol", "rdp"},
          {"username", "José"},
          {"hostname", "サーバー"},
          {"width", "1920"},
          {"height", "1080"}},
         "4.args,13.VERSION_1_5_0,8.hostname,8.username;",
         "6.select,3.rdp;4.size,4.1920,4.1080,2.96;" + no_media +
             "7.connect,13.VERSION_1_5_0,4.サーバー,4.José;",
         {}},
        {"no protocol selects rdp",
         {{"hostname", "h"}},
         "4.args,13.VERSION_1_5_0,8.hostname;",
         "6.select,3.rdp;4.size,4.1024,3.768,2.96;" + no_media + "7.connect,13.VERSION_1_5_0,1.h;",
         {"Guacd 'protocol' missing in guacd_params, defaulting to 'rdp' for select fallback. "
          "(channel_id: chan-1, conversation_id: conv-1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handshake_log().clear();
        const HandshakeRun run = answer_select_then_connect(c.params, c.args);
        ASSERT_TRUE(run.result.has_value());
        ASSERT_TRUE(run.result->has_value()) << run.result->error().display();
        EXPECT_EQ(run.received, c.sent);
        EXPECT_EQ((*run.result)->pending, "");
        EXPECT_EQ(warnings(), c.warns);
    }
}

TEST(GuacdHandshake, NewSessionWritesTheRdpUserNameSplitBackToTheSharedMap) {
    SharedGuacdParams shared;
    const HandshakeRun run = answer_select_then_connect(
        {{"protocol", "RDP"}, {"username", "CORP\\alice"}}, "4.args,13.VERSION_1_5_0;", &shared);
    ASSERT_TRUE(run.result && run.result->has_value());
    EXPECT_EQ(shared->values.at("username"), "alice");
    EXPECT_EQ(shared->values.at("domain"), "CORP");
}

// Every connection of a channel hands guacd the same credentials, however many backslashes the
// name holds; what the handshake keeps to know its own split never reaches guacd.
TEST(GuacdHandshake, LaterHandshakesOfTheChannelSendTheFirstSplit) {
    const std::string args = "4.args,13.VERSION_1_5_0,6.domain,8.username,8.security;";
    const std::string sent =
        "6.select,3.rdp;4.size,4.1024,3.768,2.96;5.audio;5.video;5.image;"
        "7.connect,13.VERSION_1_5_0,4.CORP,11.AzureAD\\bob,0.;";
    const SharedGuacdParams shared =
        make_params({{"protocol", "rdp"}, {"username", "CORP\\AzureAD\\bob"}});
    for (const char* round : {"first", "second", "third"}) {
        SCOPED_TRACE(round);
        handshake_log().clear();
        const HandshakeRun run =
            run_against_fake_guacd({{"select", {args}}, {"connect", {kReady}}}, shared);
        ASSERT_TRUE(run.result && run.result->has_value());
        EXPECT_EQ(run.received, sent);
        EXPECT_EQ(warnings(), std::vector<std::string>{});
    }
}

struct JoinCase {
    const char* name;
    ParamMap params;
    std::string sent;
};

TEST(GuacdHandshake, JoinSetsOnlyTheReadOnlyArgument) {
    const std::string args = "4.args,13.VERSION_1_5_0,9.read-only,8.username,9.Read-Only;";
    const std::vector<JoinCase> cases = {
        {"read-only in capitals",
         {{"connectionid", "$4f2c"},
          {"readonly", "TRUE"},
          {"hostname", "not sent"},
          {"protocol", "rdp"}},
         "6.select,5.$4f2c;7.connect,13.VERSION_1_5_0,4.true,0.,0.;"},
        {"readonly missing gives the empty text",
         {{"connectionid", "$4f2c"}},
         "6.select,5.$4f2c;7.connect,13.VERSION_1_5_0,0.,0.,0.;"},
        {"readonly false gives the empty text, never false",
         {{"connectionid", "$4f2c"}, {"readonly", "false"}},
         "6.select,5.$4f2c;7.connect,13.VERSION_1_5_0,0.,0.,0.;"},
        {"an empty connection id still joins",
         {{"connectionid", ""}, {"readonly", "true"}},
         "6.select,0.;7.connect,13.VERSION_1_5_0,4.true,0.,0.;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HandshakeRun run = answer_select_then_connect(c.params, args);
        ASSERT_TRUE(run.result.has_value());
        ASSERT_TRUE(run.result->has_value()) << run.result->error().display();
        EXPECT_EQ(run.received, c.sent);
    }
}

const std::string kArgsWithHostname = "4.args,13.VERSION_1_5_0,8.hostname;";
const std::string kConnect = "7.connect,13.VERSION_1_5_0,6.guacd1;";

TEST(GuacdHandshake, InstructionSplitAcrossSegmentsIsReassembled) {
    handshake_log().clear();
    const HandshakeRun run =
        run_against_fake_guacd({{"select", {"4.ar", "gs,13.VERSI", "ON_1_5_0,8.host", "name;"}},
                                {"connect", {"5.re", "ady,2.", "id;"}}},
                               make_params({{"connectionid", "x"}, {"hostname", "guacd1"}}));
    ASSERT_TRUE(run.result && run.result->has_value()) << run.result->error().display();
    EXPECT_EQ(run.received, "6.select,1.x;7.connect,13.VERSION_1_5_0,0.;");
    EXPECT_GE(handshake_log()
                  .containing(kLogTarget, "Read more data for handshake, waiting for 'args'")
                  .size(),
              2u);
}

TEST(GuacdHandshake, ReadyArrivingWithArgsIsExaminedAfterArgs) {
    const HandshakeRun run =
        run_against_fake_guacd({{"select", {kArgsWithHostname + kReady}}},
                               make_params({{"protocol", "vnc"}, {"hostname", "guacd1"}}));
    ASSERT_TRUE(run.result && run.result->has_value()) << run.result->error().display();
    EXPECT_EQ(run.received,
              "6.select,3.vnc;4.size,4.1024,3.768,2.96;5.audio;5.video;5.image;" + kConnect);
}

TEST(GuacdHandshake, BytesBehindReadyAreHandedToTheCaller) {
    const std::string stream_start = "4.size,1.0,4.1024,3.768;4.sync,3.100;";
    const HandshakeRun run = run_against_fake_guacd(
        {{"select", {kArgsWithHostname}}, {"connect", {kReady + stream_start}}},
        make_params({{"protocol", "vnc"}, {"hostname", "guacd1"}}));
    ASSERT_TRUE(run.result && run.result->has_value()) << run.result->error().display();
    EXPECT_EQ((*run.result)->pending, stream_start);
}

TEST(GuacdHandshake, ReadyLogsTheClientId) {
    handshake_log().clear();
    const HandshakeRun run =
        run_against_fake_guacd({{"select", {kArgsWithHostname}}, {"connect", {kReady}}},
                               make_params({{"protocol", "vnc"}}));
    ASSERT_TRUE(run.result && run.result->has_value());
    EXPECT_EQ(handshake_log().containing(kLogTarget, "Guacd handshake completed."),
              std::vector<std::string>{"Guacd handshake completed. (channel_id: chan-1, "
                                       "conversation_id: conv-1, guacd_client_id: $ab12c)"});
}

}  // namespace
}  // namespace tessel_guacd::testing
