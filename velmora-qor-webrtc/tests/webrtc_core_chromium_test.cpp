// Headless Chromium as the far peer, in both roles: a page served from a loopback HTTP server
// that relays the descriptions (every candidate inside them) between the browser and our
// WebRtcPeerConnection, then data both ways on the channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "test-support/child_process.hpp"
#include "test-support/peer_harness.hpp"
#include "velmora-qor-webrtc/tests/webrtc_core_harness.hpp"

namespace webrtc_core_test {
namespace {

using namespace std::chrono_literals;

// The browser side: its channel echoes every message, and sends a greeting of 1000 bytes before
// the first echo.
// Without trickle, descriptions go out once gathering is complete and carry every candidate;
// with it, candidates are posted one by one and ours are polled for.
constexpr const char* kBrowserPage = R"HTML(<!doctype html>
<html><body><script>
const params = new URLSearchParams(location.search);
const role = params.get("role");
const trickle = params.get("trickle") === "1";
const pc = new RTCPeerConnection();
const post = (path, body) => fetch(path, {method: "POST", body: JSON.stringify(body)});
const pause = () => new Promise((r) => setTimeout(r, 50));
if (trickle) {
  pc.onicecandidate = (e) => post("/from-browser", e.candidate ? e.candidate.candidate : "");
  (async () => {
    let added = 0;
    for (;;) {
      await pause();
      if (!pc.remoteDescription) continue;
      const list = await (await fetch("/to-browser")).json();
      for (; added < list.length; added++) {
        if (list[added]) await pc.addIceCandidate({candidate: list[added], sdpMLineIndex: 0});
      }
    }
  })();
}
function serve(ch) {
  ch.binaryType = "arraybuffer";
  // The greeting goes before the echo of the first message, not at open: under load the
  // browser sometimes loses a message sent in the moment its channel opens (it counts it in
  // bufferedAmount, and the next TSN it sends is already the echo's).
  let greeted = false;
  ch.onmessage = (e) => {
    if (!greeted) {
      greeted = true;
      const hello = new Uint8Array(1000);
      for (let j = 0; j < hello.length; j++) hello[j] = (7 * j + 1000) % 256;
      ch.send(hello);
    }
    ch.send(e.data);
  };
}
pc.ondatachannel = (e) => serve(e.channel);
function gathered() {
  return new Promise((resolve) => {
    if (trickle || pc.iceGatheringState === "complete") return resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") resolve(); };
  });
}
async function fetchWhenReady(path) {
  for (;;) {
    const r = await fetch(path);
    if (r.status === 200) return await r.json();
    await pause();
  }
}
(async () => {
  try {
    // A page with media permission may gather on every interface, loopback included; without it
    // the browser only uses the default route, which a loopback-only namespace lacks.
    const media = await navigator.mediaDevices.getUserMedia({audio: true});
    media.getTracks().forEach((t) => t.stop());
    if (role === "offer") {
      serve(pc.createDataChannel("from-browser"));
      await pc.setLocalDescription(await pc.createOffer());
      await gathered();
      await post("/offer", {type: "offer", sdp: pc.localDescription.sdp});
      await pc.setRemoteDescription(await fetchWhenReady("/answer"));
    } else {
      await pc.setRemoteDescription(await fetchWhenReady("/offer"));
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered();
      await post("/answer", {type: "answer", sdp: pc.localDescription.sdp});
    }
  } catch (e) {
    await post("/error", {error: String(e)});
  }
})();
</script></body></html>)HTML";

// A loopback HTTP/1.1 server, one request per connection: the page, and a mailbox per path
// that the browser and the test post to and read from.
class RelayServer {
  public:
    // Binding to loopback port 0 lets the kernel pick a free port, which getsockname reads back.
    // The accept thread starts in the constructor, so the port can be given to the browser at
    // once.
    RelayServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set before shutdown, so once the blocked accept fails, the loop sees the flag and
    // exits instead of retrying; join then waits for any request still in progress.
    ~RelayServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    // A second post to the same path replaces the first. This holds for /offer, /answer and
    // /error.
    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mu_);
        posted_[path] = std::move(body);
    }
    // A candidate list, returned as JSON array text, wins over a plain body at the same path.
    // nullopt means neither exists, which the HTTP side turns into a 404 and wait_posted keeps
    // polling through.
    std::optional<std::string> get(const std::string& path) {
        std::lock_guard lock(mu_);
        if (auto list = lists_.find(path); list != lists_.end()) {
            return list->second.dump();
        }
        auto it = posted_.find(path);
        return it == posted_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // The candidate paths keep every text posted to them, in order.
    void append(const std::string& path, std::string text) {
        std::lock_guard lock(mu_);
        lists_[path].push_back(std::move(text));
    }
    // The strings come back as a copy, and the result is empty for a path that was never appended
    // to.
    std::vector<std::string> list(const std::string& path) {
        std::lock_guard lock(mu_);
        auto it = lists_.find(path);
        return it == lists_.end() ? std::vector<std::string>{}
                                  : it->second.get<std::vector<std::string>>();
    }

  private:
    // One connection is served at a time: each request is handled and its socket closed before the
    // next accept, matching the Connection: close sent in every reply.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            handle(c);
            ::close(c);
        }
    }
    // Reading goes on until the blank line that ends the headers, then until Content-Length body
    // bytes follow it. A connection that closes early is dropped without a reply.
    void handle(int c) {
        std::string in;
        char buf[65536];
        size_t header_end = std::string::npos;
        while (header_end == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            in.append(buf, static_cast<size_t>(n));
            header_end = in.find("\r\n\r\n");
        }
        size_t length = 0;
        // The header is matched in two spellings only. 16 is the length of "Content-Length: ", so
        // stoul starts at the digits and stops at the CR: "Content-Length: 42\r\n" gives 42.
        auto cl = in.find("Content-Length: ");
        if (cl == std::string::npos) {
            cl = in.find("content-length: ");
        }
        // A match past header_end would lie inside the body, so it is ignored and length stays 0.
        if (cl != std::string::npos && cl < header_end) {
            length = std::stoul(in.substr(cl + 16));
        }
        // With header_end at 100 and length 42, reading continues until in holds 146 bytes: 100,
        // plus 4 for the CRLFCRLF, plus 42.
        while (in.size() < header_end + 4 + length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        // In "POST /from-browser HTTP/1.1", the method is the text before the first space and the
        // target lies between the first and second spaces. The path drops the query string, so
        // "/?role=offer&trickle=0" serves the page.
        std::string method = in.substr(0, in.find(' '));
        std::string target =
            in.substr(method.size() + 1, in.find(' ', method.size() + 1) - method.size() - 1);
        std::string path = target.substr(0, target.find('?'));
        std::string status = "200 OK";
        std::string type = "application/json";
        std::string body;
        // The page posts each candidate as a JSON string (JSON.stringify of the text, or of "" at
        // the end), so the body is parsed back to plain text before it is appended.
        if (method == "POST" && path.starts_with("/from-")) {
            append(path, nlohmann::json::parse(in.substr(header_end + 4, length)));
        } else if (method == "POST") {
            // Every other POST is stored verbatim, replacing any earlier body at that path.
            put(path, in.substr(header_end + 4, length));
        } else if (path == "/") {
            type = "text/html";
            body = kBrowserPage;
        } else if (path == "/to-browser") {
            // /to-browser always answers 200 with a JSON array, "[]" before our first candidate,
            // so the page's .json() call never sees a 404.
            body = list(path).empty() ? "[]" : *get(path);
        } else if (auto posted = get(path)) {
            body = *posted;
        } else {
            status = "404 Not Found";
        }
        // no-store stops the browser from reusing an old reply for the polled paths. MSG_NOSIGNAL
        // turns a peer that has already gone into an error return instead of a SIGPIPE.
        std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    // posted_ holds the last body per path, and lists_ holds one JSON array per candidate path;
    // mu_ guards both.
    std::map<std::string, std::string> posted_;
    std::map<std::string, nlohmann::json> lists_;
};

// Polls for up to 30s until the path or the page's /error post appears, whichever comes first. A
// posted error is reported as a non-fatal failure, and the path's value, possibly nullopt, is
// still returned.
std::optional<std::string> wait_posted(RelayServer& server, const std::string& path) {
    std::optional<std::string> out;
    test_support::wait_until(
        [&] {
            out = server.get(path);
            return out.has_value() || server.get("/error").has_value();
        },
        30s);
    if (auto error = server.get("/error")) {
        ADD_FAILURE() << "the page failed: " << *error;
    }
    return out;
}

constexpr const char* kChromium = "/usr/bin/chromium";

// Our candidates go to the page's list as they come off the signal queue.
Task<void> post_our_candidates(Receiver<SignalMessage> rx, RelayServer* server) {
    // Each signal's data, including an empty end marker, is appended in order to the page's list;
    // the page skips empty entries. The loop ends when recv yields nothing.
    while (true) {
        auto m = co_await rx.recv();
        if (!m) {
            co_return;
        }
        server->append("/to-browser", m->data);
    }
}

// The browser's candidates reach our wrapper the way Python hands them on: one task each.
class BrowserCandidates {
  public:
    // The thread polls /from-browser every 20ms and spawns one add_ice_candidate task per new
    // entry, empty end markers included. seen counts the entries already handed on, so none is
    // added twice.
    BrowserCandidates(RelayServer& server, std::shared_ptr<Runtime> runtime,
                      std::shared_ptr<WebRtcPeerConnection> pc)
        : thread_([this, &server, runtime, pc] {
              size_t seen = 0;
              while (!stop_) {
                  auto list = server.list("/from-browser");
                  for (; seen < list.size(); ++seen) {
                      runtime->spawn(add_ice_candidate(*pc, list[seen]));
                  }
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~BrowserCandidates() {
        stop_ = true;
        thread_.join();
    }

  private:
    // stop_ is declared before thread_, so it is already constructed when the thread first reads
    // it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The four instances cover every combination of offering side and trickle.
struct BrowserCase {
    bool browser_offers;
    bool trickle;
};

class ChromiumInteropTest : public CoreFixture,
                            public ::testing::WithParamInterface<BrowserCase> {};

TEST_P(ChromiumInteropTest, NegotiatesThroughBase64AndCarriesDataBothWays) {
    REQUIRE_LOOPBACK_ONLY();
    if (!std::filesystem::exists(kChromium)) {
        GTEST_SKIP() << "Debian's chromium is not installed (scripts/test installs it)";
    }
    const auto [browser_offers, trickle] = GetParam();
    RelayServer server;
    test_support::TempDir profile;
    // trickle decides whether our candidates go out one by one on the signal queue or inside the
    // descriptions.
    CorePeer& ours = make(browser_offers ? "browser-answerer" : "browser-offerer", trickle);
    ASSERT_TRUE(ours.pc);
    // The poller runs only in trickle cases. It is declared after server, so it is destroyed, and
    // its thread joined, before the server it reads goes away.
    std::optional<BrowserCandidates> theirs;
    if (trickle) {
        runtime->spawn(post_our_candidates(std::move(*ours.receiver), &server));
        theirs.emplace(server, runtime, ours.pc);
    }
    std::shared_ptr<rtc::DataChannel> channel;
    std::string browser_sdp;
    // When we offer, the offer is already in /offer before the browser starts, so the page's
    // fetchWhenReady finds it on the first try.
    if (!browser_offers) {
        auto made = run(create_reliable_data_channel(ours.pc->peer_connection, "from-us"));
        ASSERT_TRUE(made) << made.error().message;
        channel = *made;
        // offer_from returns base64, which is decoded here because the page reads plain SDP inside
        // {type, sdp} JSON.
        auto offer = platform::text::base64_decode(offer_from(ours)).first;
        server.put("/offer", nlohmann::json{{"type", "offer"}, {"sdp", offer}}.dump());
    }
    // The browser is killed, not asked to quit, so it never removes the temporary folder of its
    // single-instance socket: TMPDIR puts that folder inside the profile, which the test removes.
    test_support::ChildProcess browser(
        {"/usr/bin/env", "TMPDIR=" + profile.path().string(), kChromium, "--headless",
         "--no-sandbox", "--disable-gpu", "--no-first-run", "--log-level=3",
         "--allow-loopback-in-peer-connection", "--use-fake-ui-for-media-stream",
         "--use-fake-device-for-media-stream", "--disable-features=WebRtcHideLocalIpsWithMdns",
         "--user-data-dir=" + profile.path().string(),
         fmt::format("http://127.0.0.1:{}/?role={}&trickle={}", server.port(),
                     browser_offers ? "offer" : "answer", trickle ? 1 : 0)},
        test_support::ProcessGroup::Own);
    // running only shows that the process started; the page's progress is seen through the relay
    // server.
    ASSERT_TRUE(browser.running());
    if (browser_offers) {
        auto offer = wait_posted(server, "/offer");
        ASSERT_TRUE(offer) << "the browser sent no offer";
        // Only the sdp field of the posted JSON is kept. It feeds our answer and the candidate
        // check at the end.
        browser_sdp = nlohmann::json::parse(*offer).at("sdp").get<std::string>();
        auto answer64 = answer_from(ours, platform::text::base64_encode(browser_sdp));
        auto answer = platform::text::base64_decode(answer64).first;
        EXPECT_TRUE(answer.ends_with("a=velmora-webrtc:2.2.8\r\n"));
        server.put("/answer", nlohmann::json{{"type", "answer"}, {"sdp", answer}}.dump());
        ASSERT_TRUE(ours.incoming->wait_size(1, 30s)) << "the browser's channel never arrived";
        channel = ours.incoming->snapshot().front();
        EXPECT_EQ(channel->label(), "from-browser");
    } else {
        auto answer = wait_posted(server, "/answer");
        ASSERT_TRUE(answer) << "the browser sent no answer";
        browser_sdp = nlohmann::json::parse(*answer).at("sdp").get<std::string>();
        apply_answer(ours, platform::text::base64_encode(browser_sdp));
    }
    auto log = test_support::ChannelLog::attach(channel);
    ASSERT_TRUE(connected(ours, 30s));
    ASSERT_TRUE(log->saw("open", 20s));
    // This rebuilds the page's greeting: byte j is (7j+1000) mod 256, so byte 0 is 1000 mod 256 =
    // 232.
    std::vector<uint8_t> hello(1000);
    for (size_t j = 0; j < hello.size(); ++j) {
        hello[j] = static_cast<uint8_t>((7 * j + 1000) % 256);
    }
    // Byte i is (29i+3) mod 256, so byte 9 is 264 mod 256 = 8.
    std::vector<uint8_t> out(200000);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i * 29 + 3);
    }
    ASSERT_TRUE(channel->send_binary(out));
    // The greeting comes first because the page sends it inside its handler for our first message,
    // before the echo. messages_received in the failure text shows how far the channel got.
    ASSERT_TRUE(log->messages.wait_size(2, 30s))
        << "the channel received " << channel->stats().messages_received << " messages";
    EXPECT_TRUE(same_bytes(log->messages.snapshot()[0], hello));
    EXPECT_TRUE(same_bytes(log->messages.snapshot()[1], out));
    // With trickle the candidates came one by one, not inside the descriptions.
    EXPECT_EQ(browser_sdp.find("a=candidate:") == std::string::npos, trickle) << browser_sdp;
    // Only non-empty entries are counted, so the empty end-of-candidates markers do not count as
    // gathered.
    auto gathered = [&](const std::string& path) {
        auto all = server.list(path);
        return std::count_if(all.begin(), all.end(), [](const auto& c) { return !c.empty(); });
    };
    // Candidates went each way exactly when trickle was on: post_our_candidates and the page's
    // onicecandidate handler are set up only then.
    EXPECT_EQ(gathered("/from-browser") > 0, trickle);
    EXPECT_EQ(gathered("/to-browser") > 0, trickle);
    // Once the browser is gone, none of its helpers writes into the profile any more.
    browser.kill();
    std::error_code removal;
    // The error_code overload makes a failed removal show up through EXPECT instead of throwing.
    std::filesystem::remove_all(profile.path(), removal);
    EXPECT_FALSE(removal) << removal.message();
    EXPECT_FALSE(std::filesystem::exists(profile.path()));
}

INSTANTIATE_TEST_SUITE_P(Roles, ChromiumInteropTest,
                         ::testing::Values(BrowserCase{true, false}, BrowserCase{false, false},
                                           BrowserCase{true, true}, BrowserCase{false, true}),
                         [](const auto& info) {
                             // Instance names join the role and the mode, for example
                             // BrowserOffersTrickle.
                             return std::string(info.param.browser_offers ? "BrowserOffers"
                                                                          : "BrowserAnswers") +
                                    (info.param.trickle ? "Trickle" : "WholeDescriptions");
                         });

}  // namespace
}  // namespace webrtc_core_test
