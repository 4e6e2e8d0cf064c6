#include "velmora-qor-webrtc/src/channel/core/inputs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "test-support/child_process.hpp"
#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/logger.hpp"
#include "velmora-qor-webrtc/tests/runtime_fixture.hpp"
#include "velmora-qor-webrtc/tests/support/test_channel.hpp"

namespace velmora_qor_webrtc::channel {
namespace {

using nlohmann::json;
using TextMap = std::map<std::string, std::string>;
using test_support::in_child_process;
using test_support::LogCapture;
using test_support::rt;

ProtocolSettings settings_of(std::string_view json_object) {
    ProtocolSettings out;
    const json parsed = json::parse(json_object);
    for (const auto& [key, value] : parsed.items()) {
        out.emplace(key, value);
    }
    return out;
}

using test_support::TestChannelOptions;

// The settings as a JSON object; the identity every expected log line names.
tl::expected<std::unique_ptr<Channel>, std::string> create_channel(
    std::string_view settings, TestChannelOptions options = {},
    std::shared_ptr<platform::async::Runtime> runtime = rt()) {
    options.settings = settings_of(settings);
    options.channel_id = "ch-1";
    options.conversation_id = "conv-1";
    options.capabilities = Capabilities::FRAGMENTATION;
    options.runtime = std::move(runtime);
    auto made = test_support::make_test_channel(std::move(options));
    if (!made) {
        return tl::make_unexpected(made.error());
    }
    return std::move(made->channel);
}

// ---- Conversation types and ports ----

TEST(ConversationTypeText, EveryTextReadsBackAsItsType) {
    for (int code = 0; code < 20; ++code) {
        auto type = static_cast<ConversationType>(code);
        EXPECT_EQ(conversation_type_from_text(to_string(type)), type) << code;
    }
    EXPECT_EQ(to_string(ConversationType::SqlServer), "sql-server");
    EXPECT_EQ(to_string(ConversationType::PythonHandler), "python_handler");
    EXPECT_EQ(conversation_type_from_text("postgres"), ConversationType::Postgresql);
    for (std::string_view other : {"", "Tunnel", "RDP", " ssh", "ssh ", "sqlserver", "postgres "}) {
        EXPECT_EQ(conversation_type_from_text(other), std::nullopt) << other;
    }
}

TEST(ConversationTypeText, GuacdProtocolNames) {
    EXPECT_EQ(guacd_protocol_name(ConversationType::Postgresql), "postgres");
    EXPECT_EQ(guacd_protocol_name(ConversationType::Mariadb), "mysql");
    EXPECT_EQ(guacd_protocol_name(ConversationType::Mysql), "mysql");
    EXPECT_EQ(guacd_protocol_name(ConversationType::SqlServer), "sql-server");
    EXPECT_EQ(guacd_protocol_name(ConversationType::Rdp), "rdp");
}

TEST(PortFromValue, NumbersAndDecimalTexts) {
    struct Case {
        std::string json;
        std::optional<uint16_t> from_value;   // "target_port"
        std::optional<uint16_t> from_number;  // every other port setting
    };
    const std::vector<Case> cases = {
        {"8080", 8080, 8080},
        {"0", 0, 0},
        {"65535", 65535, 65535},
        {"65536", std::nullopt, std::nullopt},
        {"70000", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"8080.5", std::nullopt, std::nullopt},
        {"8080.0", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {R"("8080")", 8080, std::nullopt},
        {R"("+8080")", 8080, std::nullopt},
        {R"("0080")", 80, std::nullopt},
        {R"("65535")", 65535, std::nullopt},
        {R"("65536")", std::nullopt, std::nullopt},
        {R"("-1")", std::nullopt, std::nullopt},
        {R"("8080x")", std::nullopt, std::nullopt},
        {R"(" 8080")", std::nullopt, std::nullopt},
        {R"("+")", std::nullopt, std::nullopt},
        {R"("++1")", std::nullopt, std::nullopt},
        {R"("")", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[80]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        json value = json::parse(c.json);
        EXPECT_EQ(port_from_value(&value), c.from_value) << c.json;
        EXPECT_EQ(port_from_json_number(&value), c.from_number) << c.json;
    }
    EXPECT_EQ(port_from_value(nullptr), std::nullopt);
    EXPECT_EQ(port_from_json_number(nullptr), std::nullopt);
}

// ---- ConnectAsSettings ----

TEST(ConnectAsSettingsReader, ObjectsArraysAndRefusals) {
    const std::string none =
        "ConnectAsSettings { allow_supply_user: false, allow_supply_host: false, "
        "ostrel_private_key: None }";
    struct Case {
        std::string json;
        std::string debug_or_error;  // the debug form on success, else "error: " and the text
    };
    const std::vector<Case> cases = {
        {"{}", none},
        {R"({"role":"admin","allow_supply_host":true})",
         "ConnectAsSettings { allow_supply_user: false, allow_supply_host: true, "
         "ostrel_private_key: None }"},
        {R"({"allow_supply_user":true,"ostrel_private_key":"-----BEGIN PRIVATE KEY-----"})",
         "ConnectAsSettings { allow_supply_user: true, allow_supply_host: false, "
         "ostrel_private_key: Some(\"[redacted]\") }"},
        {R"({"ostrel_private_key":null})", none},
        {R"([false,true,"key"])",
         "ConnectAsSettings { allow_supply_user: false, allow_supply_host: true, "
         "ostrel_private_key: Some(\"[redacted]\") }"},
        {"[false,false,null]", none},
        {"[true,true]", "error: invalid length 2, expected an array of 3 elements"},
        {"[true,true,null,1]", "error: invalid length 4, expected an array of 3 elements"},
        {R"({"allow_supply_user":"yes"})",
         "error: invalid type: string, expected a boolean for field `allow_supply_user`"},
        {R"({"allow_supply_host":null})",
         "error: invalid type: null, expected a boolean for field `allow_supply_host`"},
        {R"({"ostrel_private_key":42})",
         "error: invalid type: number, expected a string or null for field `ostrel_private_key`"},
        {R"([1,true,null])",
         "error: invalid type: number, expected a boolean for field `allow_supply_user`"},
        {"null", "error: invalid type: null, expected struct ConnectAsSettings"},
        {R"("text")", "error: invalid type: string, expected struct ConnectAsSettings"},
        {"true", "error: invalid type: bool, expected struct ConnectAsSettings"},
    };
    for (const auto& c : cases) {
        auto read = ConnectAsSettings::deserialize(json::parse(c.json));
        EXPECT_EQ(read ? read->debug() : "error: " + read.error(), c.debug_or_error) << c.json;
    }
    auto with_key = ConnectAsSettings::deserialize(json::parse(R"({"ostrel_private_key":"PEM"})"));
    ASSERT_TRUE(with_key);
    EXPECT_EQ(with_key->ostrel_private_key, "PEM");
}

// ---- Channel::create: what each settings dictionary decides ----

// Everything the settings decide, in one comparable text.
std::string describe(const Channel& ch) {
    namespace text = platform::text;
    auto opt_text = [](const std::optional<std::string>& v) {
        return text::optional_form(v, [](const std::string& s) { return text::quoted(s); });
    };
    auto opt_port = [](const std::optional<uint16_t>& v) {
        return text::optional_form(v, [](uint16_t p) { return std::to_string(p); });
    };
    auto map_text = [](const AsyncShared<TextMap>& shared) {
        auto guard = shared.try_lock();
        std::string out = "{";
        for (const auto& [k, v] : **guard) {
            out += (out.size() > 1 ? ", " : "") + k + "=" + v;
        }
        return out + "}";
    };
    std::string out = std::string(to_string(ch.active_protocol));
    if (ch.protocol_state.index() != static_cast<size_t>(ch.active_protocol)) {
        out += " (protocol state of another protocol)";
    }
    if (ch.handlers.protocol) {
        out += " handler=" + std::string(to_string(*ch.handlers.protocol));
    }
    if (const auto* pf = std::get_if<PortForwardState>(&ch.protocol_state)) {
        out += " target=" + opt_text(pf->target_host) + "/" + opt_port(pf->target_port);
    }
    if (const auto* py = std::get_if<PythonHandlerState>(&ch.protocol_state)) {
        out += " active_connections=" + std::to_string(py->active_connections->size());
    }
    if (ch.tunnel_protocol) {
        out += " tunnel=" + std::string(ch.tunnel_protocol->name());
        if (auto target = ch.tunnel_protocol->target_from_payload({});
            target && ch.tunnel_protocol->name() == "port-forward") {
            out += "(" + target->host + ":" + std::to_string(target->port) + ")";
        }
    }
    if (ch.network_checker) {
        const auto& nc = *ch.network_checker;
        out += " checker(hosts=" + fmt::format("{}", fmt::join(nc.exact_hosts(), ",")) +
               " nets=" + std::to_string(nc.networks().size()) +
               " suffixes=" + fmt::format("{}", fmt::join(nc.wildcard_suffixes(), ",")) +
               " ports=" + fmt::format("{}", fmt::join(nc.allowed_ports(), ",")) + ")";
    }
    out += " listen=" + opt_text(ch.server.listen_addr);
    out += " guacd=" + opt_text(ch.guacd.host) + "/" + opt_port(ch.guacd.port);
    out += " proxy=" + opt_text(ch.database.proxy_host) + "/" + opt_port(ch.database.proxy_port);
    out += " guacd_params=" + map_text(ch.guacd.params);
    out += " db_params=" + map_text(ch.database.params);
    if (ch.guacd.connect_as.allow_supply_user || ch.guacd.connect_as.allow_supply_host ||
        ch.guacd.connect_as.ostrel_private_key) {
        out += " " + ch.guacd.connect_as.debug();
    }
    return out;
}

// The description of a channel whose settings decided nothing beyond the protocol.
std::string plain(std::string head) {
    return head + " listen=None guacd=None/None proxy=None/None guacd_params={} db_params={}";
}

class ChannelCreate : public test_support::WithRuntime {};

TEST_F(ChannelCreate, SettingsDictionaries) {
    struct Case {
        std::string settings;
        TestChannelOptions options;
        std::string outcome;  // describe() of the channel, or "error: " and the display text
    };
    const TestChannelOptions server{.server_mode = true};
    const TestChannelOptions python{.python_queue_capacity = 8};
    const std::vector<Case> cases = {
        // The five refusals.
        {"{}", {}, "error: No specific protocol defined (conversationType missing)"},
        {R"({"tunnelType":"database","host":{}})",
         {},
         "error: No specific protocol defined (conversationType missing)"},
        {R"({"conversationType":2})", {}, "error: conversationType is not a string"},
        {R"({"conversationType":"Tunnel"})", {}, "error: Invalid conversationType string: Tunnel"},
        {R"({"conversationType":"RDP"})", {}, "error: Invalid conversationType string: RDP"},
        {R"({"conversationType":"python_handler"})",
         {},
         "error: PythonHandler protocol requires python_handler_tx to be set (channel_id: ch-1)"},
        {R"({"conversationType":"ssh","connect_as_settings":null})",
         {},
         "error: Failed to deserialize connect_as_settings: invalid type: null, expected struct "
         "ConnectAsSettings"},
        {R"({"conversationType":"ssh","connect_as_settings":"text"})",
         {},
         "error: Failed to deserialize connect_as_settings: invalid type: string, expected "
         "struct ConnectAsSettings"},
        // Guacd: the "guacd" block is taken as written; guacd_params by the kebab-case rule.
        {R"({"conversationType":"rdp","guacd":{"guacd_host":" gh ","guacd_port":4822,"x":1},
            "guacd_params":{"enableWallpaper":true,"width":1024,"image":["image/png","image/jpeg"],
                            "dpi":null,"protocol":"vnc"}})",
         {},
         "Guacd handler=rdp listen=None guacd=Some(\" gh \")/Some(4822) proxy=None/None "
         "guacd_params={enable-wallpaper=true, image=image/png,image/jpeg, protocol=rdp, "
         "width=1024} db_params={}"},
        {R"({"conversationType":"postgres","guacd_params":{}})",
         {},
         "Guacd handler=postgresql listen=None guacd=None/None proxy=None/None "
         "guacd_params={protocol=postgres} db_params={}"},
        {R"({"conversationType":"mariadb","guacd":"guacd:4822","guacd_params":{"Width":"1"}})",
         {},
         "Guacd handler=mariadb listen=None guacd=None/None proxy=None/None "
         "guacd_params={Width=1, protocol=mysql} db_params={}"},
        {R"({"conversationType":"vnc","guacd":{"guacd_host":7,"guacd_port":"4822"},
            "guacd_params":["a"]})",
         {},
         plain("Guacd handler=vnc")},
        {R"({"conversationType":"ssh","guacd_params":{
              "color-depth":"16","colorDepth":24,"mixed":[true,1.5,null,[1],{"b":1,"a":"x"}],
              "nested":{"z":100.0,"a":[1e16,-0.0]},"ÉtéMode":"1","façadeÉlan":"2","αΒγ":"3",
              "ФайлX":"4"}})",
         {},
         "Guacd handler=ssh listen=None guacd=None/None proxy=None/None "
         "guacd_params={color-depth=24, façade-Élan=2, "
         "mixed=true,1.5,null,[1],{\"a\":\"x\",\"b\":1}, "
         "nested={\"a\":[1e16,-0.0],\"z\":100.0}, protocol=ssh, Été-mode=1, α-Βγ=3, Файл-x=4} "
         "db_params={}"},
        // Uppercase beyond Latin: letters, Roman numerals, circled and mathematical forms; a
        // titlecase letter is not uppercase.
        {R"({"conversationType":"ssh","guacd_params":{
              "aǅb":"1","aĀā":"2","xⅫ":"3","x𝐀":"4","xⒶ":"5","ßẞ":"6"}})",
         {},
         "Guacd handler=ssh listen=None guacd=None/None proxy=None/None "
         "guacd_params={a-Āā=2, aǅb=1, protocol=ssh, x-Ⅻ=3, x-Ⓐ=5, x-𝐀=4, ß-ẞ=6} db_params={}"},
        // DatabaseProxy: a "proxy" or "host" key of any type, or tunnelType database.
        {R"({"conversationType":"rdp","host":"anything",
            "db_params":{"user":"u","port":5432,"ssl":true,"o":{},"l":[1],"n":null,"f":2.5}})",
         {},
         "DatabaseProxy listen=None guacd=None/None proxy=None/None guacd_params={} "
         "db_params={f=2.5, port=5432, protocol=rdp, ssl=true, user=u}"},
        {R"({"conversationType":"mysql","tunnelType":"database","databaseType":"postgresql",
            "proxy":{"proxy_host":"db.internal","proxy_port":5432},
            "host":{"hostName":"other","port":1},"db_params":{"protocol":"x"}})",
         {},
         "DatabaseProxy listen=None guacd=None/None proxy=Some(\"db.internal\")/Some(5432) "
         "guacd_params={} db_params={protocol=postgresql}"},
        {R"({"conversationType":"tunnel","tunnelType":"database","proxy":null,
            "host":{"hostName":"h","port":"5432"},"db_params":{}})",
         {},
         "DatabaseProxy listen=None guacd=None/None proxy=Some(\"h\")/None guacd_params={} "
         "db_params={protocol=mysql}"},
        {R"({"conversationType":"python_handler","tunnelType":"database","db_params":"x"})",
         {},
         plain("DatabaseProxy")},
        // SOCKS5 or port forward for tunnel.
        {R"({"conversationType":"tunnel","socks_mode":"true","allowed_ports":"0"})",
         {},
         plain("PortForward target=None/None")},
        {R"({"conversationType":"tunnel","socks_mode":true,"local_listen_addr":"127.0.0.1:0"})",
         server,
         "Socks5 tunnel=socks5 listen=Some(\"127.0.0.1:0\") guacd=None/None proxy=None/None "
         "guacd_params={} db_params={}"},
        {R"({"conversationType":"tunnel","socks_mode":true,"local_listen_addr":"127.0.0.1:0"})",
         {},
         plain("Socks5 tunnel=socks5")},
        {R"({"conversationType":"tunnel","allowed_hosts":" example.com ,, 10.0.0.0/8,*.corp ,",
            "allowed_ports":"80, x,443"})",
         {},
         plain("Socks5 tunnel=socks5 checker(hosts=example.com nets=1 suffixes=.corp "
               "ports=80,443)")},
        {R"({"conversationType":"tunnel","allowed_hosts":5,"allowed_ports":"22"})",
         {},
         plain("Socks5 tunnel=socks5 checker(hosts= nets=0 suffixes= ports=22)")},
        {R"({"conversationType":"tunnel","target_host":"db","target_port":"+8080"})",
         {},
         plain("PortForward target=Some(\"db\")/Some(8080) tunnel=port-forward(db:8080)")},
        {R"({"conversationType":"tunnel","target_host":"db","target_port":70000})",
         {},
         plain("PortForward target=Some(\"db\")/None")},
        {R"({"conversationType":"tunnel","target_host":"db",
            "guacd":{"guacd_host":" gh ","guacd_port":4822}})",
         {},
         plain("PortForward target=Some(\"db\")/Some(4822) tunnel=port-forward(db:4822)")},
        {R"({"conversationType":"tunnel","guacd":{"guacd_host":"\u3000gh\t","guacd_port":"4822"}})",
         {},
         plain("PortForward target=Some(\"gh\")/None")},
        {R"({"conversationType":"tunnel","target_host":"db","target_port":22,
            "local_listen_addr":"127.0.0.1:7000"})",
         server,
         "PortForward target=None/None tunnel=port-forward(:0) listen=Some(\"127.0.0.1:7000\") "
         "guacd=None/None proxy=None/None guacd_params={} db_params={}"},
        {R"({"conversationType":"tunnel","local_listen_addr":7000})", server,
         plain("PortForward target=None/None tunnel=port-forward(:0)")},
        // Python handler and ConnectAs.
        {R"({"conversationType":"python_handler","socks_mode":true})", python,
         plain("PythonHandler active_connections=0")},
        {R"({"conversationType":"http","connect_as_settings":[true,false,"PEM"]})",
         {},
         plain("Guacd handler=http") +
             " ConnectAsSettings { allow_supply_user: true, allow_supply_host: false, "
             "ostrel_private_key: Some(\"[redacted]\") }"},
    };
    for (const auto& c : cases) {
        auto created = create_channel(c.settings, c.options);
        EXPECT_EQ(created ? describe(**created) : "error: " + created.error(), c.outcome)
            << c.settings;
    }
}

TEST_F(ChannelCreate, RecordStartsWithItsQueuesAndDefaults) {
    ChannelServices marked;
    marked.setup_webrtc_state_monitoring = [](Channel&) -> platform::async::Task<ChannelResult> {
        co_return ChannelResult{};
    };
    auto created = create_channel(R"({"conversationType":"ssh"})", {.services = marked});
    ASSERT_TRUE(created) << created.error();
    Channel& ch = **created;

    EXPECT_EQ(ch.timeouts.read, platform::async::Duration::from_secs(15));
    EXPECT_EQ(ch.timeouts.guacd_handshake, platform::async::Duration::from_secs(10));
    EXPECT_TRUE(ch.services.setup_webrtc_state_monitoring);
    EXPECT_FALSE(ch.services.process_control_message);
    EXPECT_EQ(ch.channel_id, "ch-1");
    EXPECT_EQ(ch.conversation_id, "conv-1");
    EXPECT_EQ(ch.client_version, "ms16.5.0");
    EXPECT_EQ(ch.capabilities, Capabilities::FRAGMENTATION);
    EXPECT_EQ(ch.runtime, rt());
    ASSERT_TRUE(ch.fragment_buffers);
    EXPECT_EQ(ch.fragment_buffers->pending_sequences(), 0u);
    EXPECT_EQ(ch.buffer_pool.config().buffer_size, 32768u);
    EXPECT_FALSE(ch.event_sender);
    EXPECT_TRUE(ch.connections.empty());
    EXPECT_FALSE(ch.close_state.should_exit->load());
    EXPECT_FALSE(ch.close_state.closing_all->load());

    ASSERT_TRUE(ch.server.conn_tx && ch.server.conn_rx);
    EXPECT_EQ(ch.server.conn_tx->capacity(), 32u);
    ASSERT_TRUE(ch.close_state.conn_closed_rx);
    ASSERT_TRUE(ch.close_state.conn_closed_tx.send({7, "done"}));
    auto report = ch.close_state.conn_closed_rx->try_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->conn_no, 7u);
    ASSERT_TRUE(ch.receive_queue);
    ASSERT_TRUE(
        ch.receive_queue_sender.send(platform::bytes::Bytes::copy_from(std::string_view("m"))));
    EXPECT_EQ(ch.receive_queue->len(), 1u);

    auto given =
        create_channel(R"({"conversationType":"ssh"})",
                       {.timeouts = TunnelTimeouts{platform::async::Duration::from_secs(3),
                                                   platform::async::Duration::from_secs(4)}});
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)->timeouts.read, platform::async::Duration::from_secs(3));
    EXPECT_EQ((*given)->timeouts.guacd_handshake, platform::async::Duration::from_secs(4));
}

// ---- The log lines of construction ----

// The construction's lines, each as its level name and message.
std::vector<std::string> core_lines() {
    std::vector<std::string> out;
    for (const auto& l : LogCapture::get().take()) {
        if (l.target == kChannelCoreTarget) {
            out.push_back(std::string(platform::log::level_name(l.level)) + " " + l.message);
        }
    }
    return out;
}

const std::string kCtx = "(channel_id: ch-1, conversation_id: conv-1)";

// Runs the checks in a fresh process with its own logger and runtime.
template <class Fn>
void in_child_with_runtime(Fn&& checks) {
    in_child_process([&] {
        auto runtime = platform::async::Runtime::create(2);
        LogCapture::get();
        checks(runtime);
        runtime->shutdown(platform::async::Duration::from_secs(5));
    });
}

TEST(ChannelCreateLog, ConversationTypeRefusalsAreLoggedAsErrors) {
    in_child_with_runtime([](const std::shared_ptr<platform::async::Runtime>& runtime) {
        struct Case {
            std::string settings;
            std::string error_line;
        };
        const std::vector<Case> cases = {
            {"{}",
             "No specific protocol defined (conversationType missing). Erroring out. " + kCtx},
            {R"({"conversationType":["rdp"]})",
             "conversationType is not a string. Erroring out. " + kCtx},
            {R"({"conversationType":"Tunnel"})",
             "Invalid conversationType string. Erroring out. (channel_id: ch-1, conversation_id: "
             "conv-1, protocol_type: Tunnel)"},
        };
        for (const auto& c : cases) {
            LogCapture::get().clear();
            EXPECT_FALSE(create_channel(c.settings, {}, runtime));
            EXPECT_EQ(core_lines(), (std::vector<std::string>{
                                        "DEBUG Channel::new called " + kCtx,
                                        "ERROR " + c.error_line,
                                    }))
                << c.settings;
        }
    });
}

TEST(ChannelCreateLog, VerboseLinesShowSettingsRedacted) {
    in_child_with_runtime([](const std::shared_ptr<platform::async::Runtime>& runtime) {
        const std::string settings = R"({"conversationType":"rdp",
            "guacd":{"guacd_host":"gh","guacd_password":"hunter2"},
            "guacd_params":{"password":"secret1","width":1024,"privateKey":"k1"},
            "connect_as_settings":{"allow_supply_user":true,"ostrel_private_key":"PEMKEY"}})";
        const std::vector<std::string> always = {
            "DEBUG Channel::new called " + kCtx,
            "DEBUG Configuring for GuacD protocol (channel_id: ch-1, conversation_id: conv-1, "
            "protocol_type: rdp)",
            "DEBUG Parsed from dedicated 'guacd' settings block. " + kCtx,
            "DEBUG Found 'guacd_params' in protocol_settings. " + kCtx,
            "DEBUG Set guacd protocol name from ConversationType (channel_id: ch-1, "
            "conversation_id: conv-1, guacd_protocol_name: rdp)",
            "DEBUG Found 'connect_as_settings' in protocol_settings. " + kCtx,
            "DEBUG Successfully deserialized connect_as_settings into ConnectAsSettings struct. " +
                kCtx,
            "DEBUG Channel initialized (channel_id: ch-1, conversation_id: conv-1, server_mode: "
            "false, capabilities: Capabilities(FRAGMENTATION))",
        };
        LogCapture::get().clear();
        ASSERT_TRUE(create_channel(settings, {}, runtime));
        EXPECT_EQ(core_lines(), always);

        set_verbose_logging(true);
        ASSERT_TRUE(create_channel(settings, {}, runtime));
        set_verbose_logging(false);
        EXPECT_EQ(
            core_lines(),
            (std::vector<std::string>{
                always[0],
                "DEBUG Initial protocol_settings received by Channel::new " + kCtx,
                always[1],
                "DEBUG Found 'guacd' block in protocol_settings: "
                "{\"guacd_host\":\"gh\",\"guacd_password\":\"[redacted]\"} " +
                    kCtx,
                always[2],
                always[3],
                "DEBUG Raw guacd_params value for direct processing. (channel_id: ch-1, "
                "conversation_id: conv-1, guacd_params_value: "
                "{\"password\":\"[redacted]\",\"privateKey\":\"[redacted]\",\"width\":1024})",
                "DEBUG Populated guacd_params map directly from JSON Value. " + kCtx,
                always[4],
                always[5],
                "DEBUG Raw connect_as_settings value. (channel_id: ch-1, conversation_id: conv-1, "
                "cas_value: {\"allow_supply_user\":true,\"ostrel_private_key\":\"[redacted]\"})",
                always[6],
                "DEBUG Final connect_as_settings. (channel_id: ch-1, conversation_id: conv-1, "
                "final_connect_as_settings: ConnectAsSettings { allow_supply_user: true, "
                "allow_supply_host: false, ostrel_private_key: Some(\"[redacted]\") })",
                always[7],
            }));
    });
}

TEST(ChannelCreateLog, SettingsThatAreMissingOrOfAnotherType) {
    in_child_with_runtime([](const std::shared_ptr<platform::async::Runtime>& runtime) {
        struct Case {
            std::string settings;
            TestChannelOptions options;
            std::vector<std::string> between;  // the lines after "Channel::new called"
        };
        const std::string no_cas =
            "DEBUG 'connect_as_settings' key not found in protocol_settings. Using default. " +
            kCtx;
        const std::string initialized =
            "DEBUG Channel initialized (channel_id: ch-1, conversation_id: conv-1, server_mode: "
            "false, capabilities: Capabilities(FRAGMENTATION))";
        const std::vector<Case> cases = {
            {R"({"conversationType":"vnc","guacd":[1],"guacd_params":true})",
             {},
             {"DEBUG Configuring for GuacD protocol (channel_id: ch-1, conversation_id: conv-1, "
              "protocol_type: vnc)",
              "WARN 'guacd' block was not a JSON Object. " + kCtx,
              "DEBUG Found 'guacd_params' in protocol_settings. " + kCtx,
              "ERROR guacd_params was not a JSON object. Value type: bool " + kCtx, no_cas,
              initialized}},
            {R"({"conversationType":"postgres"})",
             {},
             {"DEBUG Configuring for GuacD protocol (channel_id: ch-1, conversation_id: conv-1, "
              "protocol_type: postgres)",
              "DEBUG 'guacd_params' key not found in protocol_settings. " + kCtx, no_cas,
              initialized}},
            {R"({"conversationType":"postgres","host":5,"db_params":"x"})",
             {},
             {"DEBUG Configuring for DatabaseProxy protocol (channel_id: ch-1, conversation_id: "
              "conv-1, tunnelType: none, databaseType: postgresql, conversationType: postgres, "
              "has_proxy_config: true)",
              no_cas, initialized}},
            {R"({"conversationType":"ssh","tunnelType":"database","proxy":{"proxy_port":99999}})",
             {},
             {"DEBUG Configuring for DatabaseProxy protocol (channel_id: ch-1, conversation_id: "
              "conv-1, tunnelType: database, databaseType: mysql, conversationType: ssh, "
              "has_proxy_config: true)",
              "DEBUG Parsed proxy settings from 'proxy' block: host=None, port=None " + kCtx,
              "WARN DatabaseProxy: 'db_params' block not found in protocol_settings " + kCtx,
              no_cas, initialized}},
            {R"({"conversationType":"ssh","host":{"hostName":"h\"q","port":3306},
                 "db_params":{}})",
             {},
             {"DEBUG Configuring for DatabaseProxy protocol (channel_id: ch-1, conversation_id: "
              "conv-1, tunnelType: none, databaseType: ssh, conversationType: ssh, "
              "has_proxy_config: true)",
              "DEBUG Parsed proxy settings from 'host' block (tunnel target): "
              "host=Some(\"h\\\"q\"), port=Some(3306) " +
                  kCtx,
              "DEBUG Parsed db_params for DatabaseProxy (channel_id: ch-1, conversation_id: "
              "conv-1, protocol: ssh)",
              no_cas, initialized}},
            {R"({"conversationType":"tunnel","target_host":"db","guacd":{"guacd_port":4822}})",
             {},
             {"DEBUG Configuring for PortForward protocol (Tunnel type) " + kCtx,
              "DEBUG Extracted target from guacd field (tunnel connections): host=Some(\"db\"), "
              "port=Some(4822) " +
                  kCtx,
              no_cas, initialized}},
            {R"({"conversationType":"tunnel","guacd":{}})",
             {},
             {"DEBUG Configuring for PortForward protocol (Tunnel type) " + kCtx,
              "DEBUG Extracted target from guacd field (tunnel connections): host=None, "
              "port=None " +
                  kCtx,
              no_cas, initialized}},
            {R"({"conversationType":"tunnel","allowed_ports":"1","target_host":"db",
                 "guacd":{"guacd_port":4822}})",
             {},
             {"DEBUG Configuring for SOCKS5 protocol (Tunnel type with network rules or "
              "socks_mode) " +
                  kCtx,
              no_cas, initialized}},
            {R"({"conversationType":"python_handler"})",
             {},
             {"DEBUG Configuring for PythonHandler protocol " + kCtx}},
            {R"({"conversationType":"ssh","connect_as_settings":{"allow_supply_host":"yes",
                 "ostrel_private_key":"PEMKEY"}})",
             {},
             {"DEBUG Configuring for GuacD protocol (channel_id: ch-1, conversation_id: conv-1, "
              "protocol_type: ssh)",
              "DEBUG 'guacd_params' key not found in protocol_settings. " + kCtx,
              "DEBUG Found 'connect_as_settings' in protocol_settings. " + kCtx,
              "ERROR CRITICAL: Failed to deserialize connect_as_settings: invalid type: string, "
              "expected a boolean for field `allow_supply_host`. Value was: "
              "{\"allow_supply_host\":\"yes\",\"ostrel_private_key\":\"[redacted]\"} " +
                  kCtx}},
        };
        for (const auto& c : cases) {
            LogCapture::get().clear();
            (void)create_channel(c.settings, c.options, runtime);
            std::vector<std::string> expected = {"DEBUG Channel::new called " + kCtx};
            expected.insert(expected.end(), c.between.begin(), c.between.end());
            EXPECT_EQ(core_lines(), expected) << c.settings;
        }
    });
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
