// The local listening server over real loopback sockets: numbering, OpenConnection payloads,
// client bytes as data frames, end of stream, refusals, start failures and a listener that keeps
// serving while one client stalls.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "velmora-qor-webrtc/src/channel/server.hpp"
#include "velmora-qor-webrtc/tests/support/channel_rig.hpp"

namespace velmora_qor_webrtc {

using namespace test_support;
namespace {

using asio::ip::tcp;
using channel::AcceptedConnection;
using channel::kServerTarget;

// Other parts of the process open files of their own at any moment; sockets are what a listener
// would leave behind.
size_t open_sockets() {
    // Counts descriptors of this process whose /proc link names a socket; other open files are
    // ignored because other parts of the process may open them at any time.
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n +=
            std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:") ? 1 : 0;
    }
    return n;
}

// Opening and binding an IPv6 acceptor to ::1 on port 0 shows whether IPv6 loopback exists; any
// error from either step means it does not.
bool ipv6_loopback_available() {
    asio::io_context io;
    std::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v6(), ec);
    if (!ec) {
        probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    }
    return !ec;
}

// asio::write without an error_code throws on failure, so a failed write stops the test at once.
void write_all(tcp::socket& socket, std::string_view bytes) {
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
}

class LocalServerTest : public ChannelRigTest {
  protected:
    // The accepted-connection receiver is moved out of the channel, so only the test reads what
    // the server hands on; conn_rx is reset afterwards to leave no moved-from value behind.
    void SetUp() override {
        ChannelRigTest::SetUp();
        accepted.emplace(std::move(*rig->channel->server.conn_rx));
        rig->channel->server.conn_rx.reset();
    }
    void TearDown() override {
        // Stops the server only if the test left a task or a handle; tests that never started one
        // skip stop_server.
        if (rig->channel->server.task || rig->channel->server.handle) {
            rt()->block_on(rig->channel->stop_server());
        }
        accepted.reset();
        ChannelRigTest::TearDown();
    }

    channel::Channel& ch() { return *rig->channel; }
    FakeDataChannel& fake() { return *rig->fake; }

    void use_socks5() {
        ch().tunnel_protocol = std::make_shared<channel::Socks5Protocol>();
        ch().active_protocol = ActiveProtocol::Socks5;
    }

    // Returns the bound endpoint or the start error text, with no log wait, for tests that expect
    // failure.
    tl::expected<tcp::endpoint, std::string> try_start(const std::string& address) {
        return rt()->block_on(channel::start_server(ch(), address));
    }
    // start() also waits for the "ready to accept" line, so a returned endpoint means the accept
    // loop is running.
    tcp::endpoint start(const std::string& address) {
        auto bound = try_start(address);
        EXPECT_TRUE(bound) << bound.error();
        EXPECT_TRUE(LogCapture::get().wait_for(
            kServerTarget,
            "Channel(ch): Data channel is open, ready to accept TCP connections "
            "(conversation_id: conv)"));
        return bound.value_or(tcp::endpoint{});
    }

    tcp::socket connect(const tcp::endpoint& to) {
        tcp::socket client(io);
        client.connect(to);
        return client;
    }

    // Polls the receiver until one accepted connection arrives or `limit` passes; returns nullopt
    // on time-out.
    std::optional<AcceptedConnection> next_accepted(std::chrono::milliseconds limit = 5s) {
        std::optional<AcceptedConnection> out;
        wait_until(
            [&] {
                auto item = accepted->try_recv();
                if (item) {
                    out.emplace(std::move(*item));
                }
                return out.has_value();
            },
            limit);
        return out;
    }

    // The payload of every OpenConnection control message sent so far, in send order.
    std::vector<std::string> opens() {
        return control_data(fake(), ControlMessage::OpenConnection);
    }
    bool wait_opens(size_t n, std::chrono::milliseconds limit = 5s) {
        return wait_until([&] { return opens().size() >= n; }, limit);
    }

    size_t count_prefixed(std::string_view prefix) {
        auto lines = LogCapture::get().messages(kServerTarget);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with(prefix); });
    }

    asio::io_context io;
    std::optional<platform::async::Receiver<AcceptedConnection>> accepted;
};

// Only numeric addresses with an explicit port of 0 to 65535 are accepted; IPv6 must be bracketed,
// hostnames, signs, trailing text and bracketed IPv4 are refused with the same error text.
TEST(LocalServerAddress, TakesNumericAddressesOnly) {
    struct Case {
        const char* text;
        std::optional<tcp::endpoint> want;
    };
    const Case cases[] = {
        {"127.0.0.1:0", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)},
        {"0.0.0.0:8080", tcp::endpoint(asio::ip::make_address("0.0.0.0"), 8080)},
        {"[::1]:65535", tcp::endpoint(asio::ip::make_address("::1"), 65535)},
        {"[::ffff:127.0.0.1]:1", tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 1)},
        {"localhost:8080", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:80x", std::nullopt},
        {"::1:80", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
        {"[::1]80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = channel::parse_listen_address(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), "invalid socket address syntax") << c.text;
        }
    }
    // endpoint_text brackets IPv6 addresses and leaves IPv4 bare.
    EXPECT_EQ(channel::endpoint_text({asio::ip::make_address("::1"), 80}), "[::1]:80");
    EXPECT_EQ(channel::endpoint_text({asio::ip::make_address("127.0.0.1"), 80}), "127.0.0.1:80");
}

TEST(LocalServerPeer, OnlyThisHostIsLocal) {
    // Any 127.x.x.x address and ::1 count as local; an IPv4-mapped loopback address and the
    // unspecified :: do not.
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true},         {"127.255.255.254", true},
        {"10.0.0.1", false}, {"128.0.0.1", false},        {"::1", true},
        {"::", false},       {"::ffff:127.0.0.1", false}, {"fe80::1", false},
    };
    for (const auto& [text, local] : cases) {
        EXPECT_EQ(channel::is_loopback_peer(asio::ip::make_address(text)), local) << text;
    }
}

TEST(LocalServerNumbers, CountFromOneAndSkipZero) {
    // Numbers grow by one and wrap from 0xFFFFFFFF to 1, never to 0.
    EXPECT_EQ(channel::following_conn_no(1), 2u);
    EXPECT_EQ(channel::following_conn_no(0xFFFFFFFEu), 0xFFFFFFFFu);
    EXPECT_EQ(channel::following_conn_no(0xFFFFFFFFu), 1u);
}

TEST_F(LocalServerTest, PortForwardClientsBecomeNumberedConnections) {
    const tcp::endpoint bound = start("127.0.0.1:0");
    EXPECT_NE(bound.port(), 0);
    EXPECT_EQ(ch().server.local_addr, bound);
    EXPECT_TRUE(ch().server.handle && ch().server.task);
    EXPECT_TRUE(LogCapture::get().has(kServerTarget,
                                      fmt::format("Channel(ch): Server listening on 127.0.0.1:{} "
                                                  "(conversation_id: conv)",
                                                  bound.port())));

    tcp::socket first = connect(bound);
    ASSERT_TRUE(wait_opens(1));
    // A port-forward OpenConnection payload is just the connection number as four big-endian
    // bytes.
    EXPECT_EQ(opens()[0], be32(1));  // a port forward names the connection only
    auto first_conn = next_accepted();
    ASSERT_TRUE(first_conn);
    EXPECT_EQ(first_conn->conn_no, 1u);

    // Each read becomes one frame of at most 8192 bytes of the client's.
    std::string sent(40000, '\0');
    // A repeating byte pattern rather than zeros, so reordered or lost frames change the joined
    // payloads.
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>(i * 7);
    }
    write_all(first, sent);
    // 40,000 bytes in frames of at most 8192 need at least five frames, since 40,000 / 8192 is
    // about 4.9.
    ASSERT_TRUE(wait_until([&] { return data_sent(fake(), 1).size() >= 40000; }));
    const auto frames = data_frames(fake(), 1);
    EXPECT_EQ(joined_payloads(frames), sent);
    for (const auto& frame : frames) {
        EXPECT_LE(frame.payload.size(), 8192u);
    }

    // The channel writes to the client through the half it was handed.
    const std::string reply = "from the peer";
    auto written = rt()->block_on(first_conn->write_half.write_some(
        std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
    ASSERT_TRUE(written);
    EXPECT_EQ(read_from(first, reply.size()).bytes, reply);

    // Half-close: exactly one SendEOF, and the client can still be written to.
    first.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(wait_until([&] { return !control_data(fake(), ControlMessage::SendEOF).empty(); }));
    // The pause gives a second SendEOF time to appear before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(control_data(fake(), ControlMessage::SendEOF), std::vector<std::string>{be32(1)});
    written = rt()->block_on(first_conn->write_half.write_some(
        std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
    ASSERT_TRUE(written);
    EXPECT_EQ(read_from(first, reply.size()).bytes, reply);

    tcp::socket second = connect(bound);
    ASSERT_TRUE(wait_opens(2));
    EXPECT_EQ(opens()[1], be32(2));
    auto second_conn = next_accepted();
    ASSERT_TRUE(second_conn);
    EXPECT_EQ(second_conn->conn_no, 2u);
}

// This process's descriptors for the far side of `client` (a connection is split into two
// descriptors), each with whether it sends small writes at once.
std::vector<bool> far_side_no_delay(const tcp::socket& client) {
    std::vector<bool> out;
    const tcp::endpoint mine = client.local_endpoint();
    const tcp::endpoint theirs = client.remote_endpoint();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Entries in /proc/self/fd are named by descriptor number; descriptors that are not
        // sockets fail getsockname and are skipped.
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != theirs.port()) {
            continue;
        }
        len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            ntohs(peer.sin_port) != mine.port()) {
            continue;
        }
        int on = 0;
        len = sizeof(on);
        // A failed getsockopt counts as false, the same as the option being off.
        out.push_back(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0);
    }
    return out;
}

// The peer's bytes reach a client a message at a time; a small write that waited for the
// client's acknowledgement of the one before it would stall on the client's delayed ACK.
TEST_F(LocalServerTest, AcceptedClientsGetSmallWritesAtOnce) {
    struct Case {
        const char* name;
        bool socks5;
    };
    // The port-forward case starts the server first; the SOCKS5 case stops it and restarts with
    // the SOCKS5 protocol.
    for (const Case c : {Case{"port forward", false}, Case{"socks5", true}}) {
        SCOPED_TRACE(c.name);
        if (c.socks5) {
            rt()->block_on(ch().stop_server());
            use_socks5();
        }
        const tcp::endpoint bound = start("127.0.0.1:0");
        tcp::socket client = connect(bound);
        // The option is set just after the accept, so the socket may first be seen without it.
        std::vector<bool> seen;
        EXPECT_TRUE(wait_until([&] {
            seen = far_side_no_delay(client);
            return !seen.empty() && std::count(seen.begin(), seen.end(), false) == 0;
        }));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    }
}

TEST_F(LocalServerTest, Socks5ClientIsOpenedWithItsTarget) {
    use_socks5();
    const tcp::endpoint bound = start("127.0.0.1:0");
    tcp::socket client = connect(bound);
    // The client's greeting, which the server answers with a two-byte reply before the connect
    // request is read.
    write_all(client, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(read_from(client, 2).bytes, std::string("\x05\x00", 2));
    const std::string host = "db.internal";
    // A connect request naming a host: one length byte, the host text, then two trailing bytes
    // that the OpenConnection payload must repeat unchanged.
    write_all(client, std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
                          std::string("\x1f\x90", 2));
    ASSERT_TRUE(wait_opens(1));
    // The OpenConnection payload is the connection number, then the host length as four big-endian
    // bytes, the host, and the same two trailing bytes.
    EXPECT_EQ(opens()[0], be32(1) + be32(host.size()) + host + std::string("\x1f\x90", 2));
    auto conn = next_accepted();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->conn_no, 1u);
    // The success reply waits for the peer's ConnectionOpened.
    EXPECT_EQ(read_from(client, 1, 200ms).bytes, "");

    write_all(client, "PING");
    ASSERT_TRUE(wait_until([&] { return data_sent(fake(), 1) == "PING"; }));
}

TEST_F(LocalServerTest, FailedStartsLeaveNothingBound) {
    asio::io_context other;
    // An acceptor in a separate io_context holds an ephemeral port, so binding that port fails
    // with "Address already in use".
    tcp::acceptor occupant(other, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t taken = occupant.local_endpoint().port();
    struct Case {
        std::string address;
        std::string error;
    };
    const Case cases[] = {
        {"localhost:8080",
         "Invalid server address 'localhost:8080': invalid socket address syntax"},
        {"127.0.0.1", "Invalid server address '127.0.0.1': invalid socket address syntax"},
        {fmt::format("127.0.0.1:{}", taken),
         fmt::format("Failed to bind to 127.0.0.1:{}: Address already in use", taken)},
    };
    for (const auto& c : cases) {
        // Each failed start must close whatever socket it opened, so the socket count returns to
        // its earlier value.
        const size_t before = open_sockets();
        auto got = try_start(c.address);
        ASSERT_FALSE(got) << c.address;
        EXPECT_EQ(got.error(), c.error);
        EXPECT_FALSE(ch().server.handle || ch().server.task || ch().server.local_addr) << c.address;
        EXPECT_EQ(open_sockets(), before) << c.address;
    }

    // A start in client mode is refused; server_mode is restored for the next check.
    ch().server_mode = false;
    auto refused = try_start("127.0.0.1:0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot start server in client mode");
    ch().server_mode = true;

    // Bound, then refused: the port must be free again at once.
    ch().server.conn_tx.reset();
    const size_t before = open_sockets();
    auto unserved = try_start("127.0.0.1:0");
    ASSERT_FALSE(unserved);
    EXPECT_EQ(unserved.error(), "Connection sender not initialized for server mode");
    EXPECT_FALSE(ch().server.handle || ch().server.task || ch().server.local_addr);
    EXPECT_EQ(open_sockets(), before);
}

// Another socket of this user that asks to share the port may bind it beside the listener; one
// that does not ask is still refused (FailedStartsLeaveNothingBound).
TEST_F(LocalServerTest, ListenerSharesItsPortWithSocketsThatAsk) {
    const tcp::endpoint bound = start("127.0.0.1:0");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    // Binding beside the listener succeeds only if this socket and the listener both allow port
    // reuse; without SO_REUSEPORT on both sides the bind fails.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(bound.port());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    ::close(fd);
}

TEST_F(LocalServerTest, StopServerLogsUnderTheServersTarget) {
    start("127.0.0.1:0");
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"with a server task",
         {"Endpoint ch: Server task shutdown cleanly (conversation_id: conv)",
          "Endpoint ch: Server stopped (conversation_id: conv)"}},
        {"without one", {"Endpoint ch: Server stopped (conversation_id: conv)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::get().clear();
        const auto started = std::chrono::steady_clock::now();
        rt()->block_on(ch().stop_server());
        // Stopping takes at least 200 ms in both cases; the second call, with no server task left,
        // logs only "Server stopped".
        EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
        EXPECT_EQ(LogCapture::get().containing(kServerTarget, "Endpoint ch: "), c.lines);
    }
}

TEST_F(LocalServerTest, StoppedServerFreesItsPort) {
    const tcp::endpoint bound = start("127.0.0.1:0");
    rt()->block_on(ch().stop_server());
    asio::io_context other;
    tcp::acceptor again(other);
    again.open(tcp::v4());
    std::error_code ec;
    // The bind succeeds only if the stopped listener's socket is gone.
    again.bind(bound, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// A dual-stack listener sees an IPv4 client as an IPv4-mapped peer, which is not local.
TEST_F(LocalServerTest, RefusalsRunBesideTheAcceptLoop) {
    if (!ipv6_loopback_available()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    use_socks5();
    const tcp::endpoint bound = start("[::]:0");
    // The same port reached over IPv4 arrives at the dual-stack listener as an IPv4-mapped peer
    // and is refused; over ::1 it is local.
    const tcp::endpoint mapped(asio::ip::make_address("127.0.0.1"), bound.port());
    const tcp::endpoint local(asio::ip::address_v6::loopback(), bound.port());

    tcp::socket silent = connect(mapped);
    tcp::socket greeting = connect(mapped);
    write_all(greeting, std::string("\x05\x01\x00", 3));
    // The refusal, then the end of the connection (no time-out of the read).
    const auto refusing = std::chrono::steady_clock::now();
    // The greeted client gets a two-byte refusal and then end of stream, within three seconds.
    EXPECT_EQ(read_until_eof(greeting, 4s).bytes, std::string("\x05\xff", 2));
    EXPECT_LT(std::chrono::steady_clock::now() - refusing, 3s);

    const auto asked = std::chrono::steady_clock::now();
    tcp::socket client = connect(local);
    write_all(client, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(read_from(client, 2).bytes, std::string("\x05\x00", 2));
    write_all(client, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    ASSERT_TRUE(wait_opens(1));
    // The local client is served within 1.5 s while the silent client's refusal is still pending,
    // so refusals do not hold up the accept loop.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
    // Refused clients used no number.
    EXPECT_EQ(opens()[0].substr(0, 4), be32(1));

    // The silent client is let go after its short time limit.
    const auto cut = read_until_eof(silent, 4s);
    EXPECT_TRUE(cut.eof);
    EXPECT_EQ(cut.bytes, "");
    // Two rejection lines, one per refused client, and exactly one error line for a rejection that
    // could not be sent.
    EXPECT_TRUE(wait_until([&] {
        return count_prefixed("Channel(ch): Connection from non-localhost address rejected") == 2;
    }));
    EXPECT_EQ(count_prefixed("Channel(ch): Error sending rejection: "), 1u);
}

TEST_F(LocalServerTest, NonLocalPortForwardClientHearsNothing) {
    if (!ipv6_loopback_available()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    const tcp::endpoint bound = start("[::]:0");
    tcp::socket client = connect({asio::ip::make_address("127.0.0.1"), bound.port()});
    const auto got = read_until_eof(client);
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.bytes, "");
    EXPECT_TRUE(LogCapture::get().wait_for(
        kServerTarget,
        "Channel(ch): Connection from non-localhost address rejected (conversation_id: conv)"));
    EXPECT_TRUE(opens().empty());
}

// Out of descriptors, every accept fails at once; the loop must pause, then serve the client.
TEST_F(LocalServerTest, FailedAcceptsBackOff) {
#if defined(__SANITIZE_ADDRESS__)
    // With no descriptor left the sanitizer runtime cannot probe memory (it needs a pipe) and
    // reports every virtual call as invalid; the plain build runs this test.
    GTEST_SKIP() << "needs every descriptor free for the sanitizer runtime";
#endif
    const tcp::endpoint bound = start("127.0.0.1:0");
    tcp::socket client(io);
    // The client socket is opened before the limit is lowered; connect needs no new descriptor.
    client.open(tcp::v4());
    // open returns the lowest free descriptor number; closing it again and setting the soft limit
    // to that number leaves no descriptor the server can allocate, so every accept fails.
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    client.connect(bound);
    std::this_thread::sleep_for(600ms);
    // Counted before the limit is restored: between 2 and 10 failures in 600 ms shows the loop
    // pauses between failed accepts instead of retrying without pause.
    const size_t failures = count_prefixed("Channel(ch): Error accepting connection: ");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_GE(failures, 2u);
    EXPECT_LE(failures, 10u);
    // Once the limit is restored the pending client is accepted and numbered 1.
    ASSERT_TRUE(wait_opens(1, 3s));
    EXPECT_EQ(opens()[0], be32(1));
}

TEST_F(LocalServerTest, ChannelsWithoutTunnelProtocol) {
    struct Case {
        ActiveProtocol protocol;
        std::optional<std::string> warning;
    };
    // A Guacd channel with no tunnel protocol forwards plainly; PythonHandler and PortForward
    // close the client with a warning and send no OpenConnection.
    const Case cases[] = {
        {ActiveProtocol::Guacd, std::nullopt},
        {ActiveProtocol::PythonHandler,
         "Channel(ch): PythonHandler protocol does not support server mode (conversation_id: "
         "conv)"},
        {ActiveProtocol::PortForward,
         fmt::format("Channel(ch): No tunnel protocol configured for {} (conversation_id: conv)",
                     ActiveProtocol::PortForward)},
    };
    for (const auto& c : cases) {
        // Each case rebuilds the fixture, so a server and rig left by the case before do not leak
        // into it.
        TearDown();
        SetUp();
        ch().tunnel_protocol = nullptr;
        ch().active_protocol = c.protocol;
        const tcp::endpoint bound = start("127.0.0.1:0");
        tcp::socket client = connect(bound);
        if (c.warning) {
            EXPECT_TRUE(read_until_eof(client).eof);
            EXPECT_TRUE(LogCapture::get().wait_for(kServerTarget, *c.warning));
            EXPECT_TRUE(opens().empty());
            continue;
        }
        ASSERT_TRUE(wait_opens(1));
        EXPECT_EQ(opens()[0], be32(1));
        auto conn = next_accepted();
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->conn_no, 1u);
        write_all(client, "select");
        ASSERT_TRUE(wait_until([&] { return data_sent(fake(), 1) == "select"; }));
    }
}

// The peer never hears of a client the run loop could not take: nothing at all goes out under
// its number, and the client finds its connection closed.
TEST_F(LocalServerTest, ClosedQueueClosesTheClientUnannounced) {
    const tcp::endpoint bound = start("127.0.0.1:0");
    // Dropping the receiver closes the queue, so handing the new client to the run loop fails.
    accepted.reset();
    tcp::socket client = connect(bound);
    EXPECT_TRUE(LogCapture::get().wait_for(
        kServerTarget,
        "Channel(ch): port-forward connection error: Failed to send new server connection 1 to "
        "channel: channel closed (conversation_id: conv)"));
    EXPECT_TRUE(read_until_eof(client).eof);
    // Whatever the client still sends, and its end of stream, stay here.
    std::error_code ec;
    // The error_code overloads are used because the server has already closed the connection and
    // these calls may fail.
    asio::write(client, asio::buffer(std::string_view("late")), ec);
    client.shutdown(tcp::socket::shutdown_send, ec);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(opens().empty());
    EXPECT_EQ(data_sent(fake(), 1), "");
    EXPECT_TRUE(control_data(fake(), ControlMessage::SendEOF).empty());
}

// The channel ends while a client waits for room in the run loop's full queue: its admission is
// aborted midway, and its reader, which never started, must still let go of the client.
TEST_F(LocalServerTest, AnAbortedAdmissionReleasesTheClientsReader) {
    const tcp::endpoint bound = start("127.0.0.1:0");
    // The test takes the queue to have room for 32; all 32 clients are announced before the next
    // one has to wait.
    constexpr size_t kQueueRoom = 32;
    std::vector<tcp::socket> queued;
    for (size_t i = 0; i < kQueueRoom; ++i) {
        queued.push_back(connect(bound));
    }
    ASSERT_TRUE(wait_opens(kQueueRoom));
    const size_t before = open_sockets();
    tcp::socket waiting = connect(bound);
    // Its socket and both halves of the server's end: the admission now waits on the queue.
    ASSERT_TRUE(wait_until([&] { return open_sockets() == before + 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(opens().size(), kQueueRoom);

    // Aborting every connection task cancels the waiting admission midway; its client must then
    // see end of stream and every socket it used must be closed.
    for (auto& handle : ch().server.conn_tasks.take_all()) {
        handle.abort();
    }
    EXPECT_TRUE(read_until_eof(waiting).eof);
    waiting.close();
    EXPECT_TRUE(wait_until([&] { return open_sockets() == before; }))
        << "the reader still holds the client's socket";
    EXPECT_EQ(opens().size(), kQueueRoom);
    // Nothing is sent under number 33, the waiting client's number.
    EXPECT_EQ(data_sent(fake(), kQueueRoom + 1), "");
}

TEST_F(LocalServerTest, ExitFlagEndsTheServerAfterTheNextClient) {
    const tcp::endpoint bound = start("127.0.0.1:0");
    // The flag is seen only after the next accept, so a client must connect before the server task
    // logs its exit and finishes.
    rig->should_exit->store(true);
    tcp::socket client = connect(bound);
    EXPECT_TRUE(LogCapture::get().wait_for(
        kServerTarget, "Channel(ch): Server task exiting (conversation_id: conv)"));
    EXPECT_TRUE(wait_until([&] { return ch().server.task->is_finished(); }));
}

// With the run loop behind the listener: a client whose OpenConnection could not be sent is
// closed and forgotten, none of its bytes go out under the number the peer never heard of, and
// the next client is served as usual.
class UnannouncedClientTest : public WithRuntime {};

TEST_F(UnannouncedClientTest, FailedOpenConnectionClosesTheClientAndForgetsIt) {
    LogCapture::get().clear();
    Rig b;
    ASSERT_TRUE(b.channel);
    auto bound = rt()->block_on(channel::start_server(*b.channel, "127.0.0.1:0"));
    ASSERT_TRUE(bound) << bound.error();
    auto run = b.start();
    ASSERT_TRUE(LogCapture::get().wait_for(
        kServerTarget,
        "Channel(ch): Data channel is open, ready to accept TCP connections (conversation_id: "
        "conv)"));
    asio::io_context io;
    // Only the next send fails, so client 1's OpenConnection is lost while client 2's goes
    // through.
    b.fake->fail_next_sends(1, "link down");
    tcp::socket refused(io);
    refused.connect(*bound);
    ASSERT_TRUE(LogCapture::get().wait_for(
        kServerTarget,
        "Channel(ch): port-forward connection error: Failed to send OpenConnection for "
        "port-forward stream 1: Failed to send data: link down (conversation_id: conv)"));
    write_all(refused, "never announced");
    EXPECT_TRUE(read_until_eof(refused).eof) << "the client was left open";
    // The failed client is closed and removed from the registry; its bytes never go out under
    // number 1.
    EXPECT_TRUE(wait_until([&] { return !b.connections.contains(1); }));

    tcp::socket served(io);
    served.connect(*bound);
    ASSERT_TRUE(wait_until([&] { return b.connections.contains(2); }));
    write_all(served, "announced");
    ASSERT_TRUE(wait_until([&] { return data_sent(*b.fake, 2) == "announced"; }));
    EXPECT_EQ(data_sent(*b.fake, 1), "");
    // The peer hears only of conn 2; number 1 is used up but never announced.
    EXPECT_EQ(control_data(*b.fake, ControlMessage::OpenConnection),
              std::vector<std::string>{be32(2)});

    b.shutdown.notify_one();
    Rig::finish(run);
}

}  // namespace
}  // namespace velmora_qor_webrtc
