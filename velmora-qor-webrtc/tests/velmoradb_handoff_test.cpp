// The database-access URL: its credentials blob in both forms (the sealed one made and checked by
// python3-cryptography), the rewrite tables, and the staging hand-off against a loopback HTTPS
// stand-in for the service.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"
#include "platform/text/text.hpp"
#include "test-support/https_stand_in.hpp"
#include "test-support/log_capture.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_handoff.hpp"
#include "velmora-qor-webrtc/src/channel/connections/velmoradb_url.hpp"
#include "velmora-qor-webrtc/src/router_helpers/signing.hpp"
#include "velmora-qor-webrtc/tests/support/credential_vectors.hpp"

namespace velmora_qor_webrtc::channel {
namespace {

using nlohmann::json;
using test_support::CredentialVectors;
using test_support::LogCapture;

// A 32-byte key: the sealed-blob cases below open only with exactly 32 bytes, and 31 or 33 leave
// the URL unchanged.
const std::string kKey(32, '\x5A');

// A loopback port nothing listens on.
uint16_t closed_port() {
    asio::io_context io;
    // Port 0 lets the OS pick a free loopback port; the acceptor closes when the function returns,
    // so the port it reports has no listener.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Table-driven checks of the pure URL helpers: splitting out the credentials piece, deriving the
// staging address, building the handoff URL and vetting where staging may be sent.
TEST(VelmoraDbUrl, SplitStagingAndHandoffForms) {
    // Splitting keeps the other query pieces in order, empty ones and ones without '=' included; a
    // repeated credentials piece yields the last value, and every copy leaves `others`; the name
    // match is case-sensitive, and without a query there is nothing to split.
    const struct {
        const char* url;
        std::optional<CredentialsUrlParts> parts;
    } splits[] = {
        {"https://v/s?a=1&credentials=X&&b",
         CredentialsUrlParts{"https://v/s", "X", {"a=1", "", "b"}}},
        {"https://v/s?credentials=1&credentials=2", CredentialsUrlParts{"https://v/s", "2", {}}},
        {"https://v/s?Credentials=1", std::nullopt},
        {"https://v/credentials=1", std::nullopt},
    };
    for (const auto& c : splits) {
        SCOPED_TRACE(c.url);
        auto got = split_credentials_url(c.url);
        ASSERT_EQ(got.has_value(), c.parts.has_value());
        if (got) {
            EXPECT_EQ(got->base, c.parts->base);
            EXPECT_EQ(got->credentials, c.parts->credentials);
            EXPECT_EQ(got->others, c.parts->others);
        }
    }
    // The staging address keeps scheme and authority and replaces the path with /api/auth/handoff,
    // so port 8443 survives and "/s/t?credentials=x" goes; the authority ends at the first '/', so
    // a slash inside the query cuts there, while a URL with no '/' after the host, or with no
    // scheme, gives none.
    const std::pair<const char*, std::optional<std::string>> staging[] = {
        {"https://db.example:8443/s/t?credentials=x", "https://db.example:8443/api/auth/handoff"},
        {"https://db.example?credentials=a/b", "https://db.example?credentials=a/api/auth/handoff"},
        {"https://db.example?credentials=x", std::nullopt},
        {"db.example/s?credentials=x", std::nullopt},
    };
    for (const auto& [url, want] : staging) {
        EXPECT_EQ(handoff_staging_url(url), want) << url;
    }
    // The token is percent-encoded with the unreserved "-._~" kept, so space, '/' and '+' become
    // %20, %2F and %2B; the other pieces follow after '&', and an empty last piece leaves a
    // trailing '&'.
    EXPECT_EQ(build_handoff_url("https://v/s", "a b/c-._~+", {"x=1", ""}),
              "https://v/s?handoff=a%20b%2Fc-._~%2B&x=1&");
    const std::pair<const char*, bool> destinations[] = {
        {"https://db.example/api/auth/handoff", true},
        {"HTTPS://db.example/api/auth/handoff", true},
        {"http://127.0.0.1:8080/api/auth/handoff", true},
        {"http://127.9.9.9/api/auth/handoff", true},
        {"http://[::1]:80/api/auth/handoff", true},
        {"http://db.example/api/auth/handoff", false},
        {"http://localhost/api/auth/handoff", false},
        {"http://127.0.0.1.example/api/auth/handoff", false},
        {"http://user@10.0.0.1/api/auth/handoff", false},
        {"ftp://127.0.0.1/api/auth/handoff", false},
    };
    for (const auto& [url, allowed] : destinations) {
        EXPECT_EQ(handoff_destination_allowed(url), allowed) << url;
    }
}

TEST(VelmoraDbUrl, PlainBlobRewrites) {
    // Builds the plain form: padded standard base64, then '+', '/' and '=' escaped with upper-case
    // hex.
    const auto plain = [](const json& doc) {
        std::string out = platform::text::base64_encode(doc.dump());
        std::string encoded;
        for (char c : out) {
            encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
        }
        return encoded;
    };
    const json dynamo = {{"advanced_options", {{"driver", "dynamodb"}}}, {"username", "x"}};
    const json dynamo_cased = {{"advanced_options", {{"driver", "DynamoDB"}}}};
    // A lower-case "%3d" is read, the credentials piece moves to the front ahead of the other
    // pieces, and the session token only goes into advanced_options when the driver is exactly
    // "dynamodb"; arrays, strings, numbers, a stray escape, unpadded text and a missing piece all
    // leave the URL unchanged.
    const struct {
        const char* name;
        std::string url;
        CredentialsEdit edit;
        // The expected URL is compared with the whole result, so the rewritten blob must match
        // nlohmann's dump of a default object, whose members come in key byte order ("A" before
        // "database" before "z").
        std::string want;  // empty: unchanged
        // Set where the edit carries a session token that the blob cannot hold, so exactly one
        // warning is expected.
        bool token_dropped = false;
    } cases[] = {
        {"lower-case escapes read, credentials moved first",
         "https://v/s?mode=ro&credentials=e30%3d&&z",
         {.username = "u", .password = "p"},
         "https://v/s?credentials=" + plain({{"password", "p"}, {"username", "u"}}) +
             "&mode=ro&&z"},
        {"database written, other members kept in byte order",
         "https://v/s?credentials=" + plain({{"z", 1}, {"A", {{"b", 2}}}}),
         {.database = "db"},
         "https://v/s?credentials=" + plain({{"A", {{"b", 2}}}, {"database", "db"}, {"z", 1}})},
        {"session token into a dynamodb session",
         "https://v/s?credentials=" + plain(dynamo),
         {.session_token = "st"},
         "https://v/s?credentials=" +
             plain({{"advanced_options", {{"driver", "dynamodb"}, {"session_token", "st"}}},
                    {"username", "x"}})},
        {"session token dropped for another driver spelling",
         "https://v/s?credentials=" + plain(dynamo_cased),
         {.username = "u", .session_token = "st"},
         "https://v/s?credentials=" +
             plain({{"advanced_options", {{"driver", "DynamoDB"}}}, {"username", "u"}}),
         true},
        {"array is not rewritten",
         "https://v/s?credentials=" + plain(json::array({1})),
         {.username = "u"},
         ""},
        {"string is not rewritten", "https://v/s?credentials=" + plain("s"), {.username = "u"}, ""},
        {"number is not rewritten", "https://v/s?credentials=" + plain(3), {.username = "u"}, ""},
        {"another escape spoils the base64",
         "https://v/s?credentials=e30%20",
         {.username = "u"},
         ""},
        {"unpadded base64 is not the plain form",
         "https://v/s?credentials=e30",
         {.username = "u"},
         ""},
        {"no credentials piece", "https://v/s?mode=ro", {.username = "u"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the warning count below covers only this rewrite.
        LogCapture::get().clear();
        const std::string got = rewrite_velmoradb_credentials_url(c.url, c.edit);
        EXPECT_EQ(got, c.want.empty() ? c.url : c.want);
        // The dropped-token warning goes to kConnectAsTarget once per dropping rewrite, and never
        // when the token fits or no token is given.
        EXPECT_EQ(LogCapture::get()
                      .containing(kConnectAsTarget,
                                  "ConnectAs session token ignored: VelmoraDB "
                                  "credentials blob is not a DynamoDB session")
                      .size(),
                  c.token_dropped ? 1u : 0u);
    }
}

// Sealed blobs are made and opened by CredentialVectors, so what is checked is whether the
// rewrite's output opens with the same key and what it holds.
TEST(VelmoraDbUrl, SealedBlobsOpenRewriteAndReseal) {
    CredentialVectors maker;
    const std::string key_hex = CredentialVectors::to_hex(kKey);
    // `pad_to`, when nonzero, is passed to the helper; the case below uses it to make a blob that
    // inflates past 1 MiB.
    const auto seal = [&](const std::string& text, bool gzip, size_t pad_to = 0) {
        json cmd = {{"cmd", "blob_seal"}, {"key", key_hex}, {"plaintext", text}, {"gzip", gzip}};
        if (pad_to > 0) {
            cmd["pad_to"] = pad_to;
        }
        return maker.call(cmd)["blob"].get<std::string>();
    };
    // The helper's answer reports whether the sealed text was gzipped ("gzip") and the text itself
    // ("json").
    const auto open = [&](const std::string& url) {
        auto parts = split_credentials_url(url);
        EXPECT_TRUE(parts);
        return maker.call({{"cmd", "blob_open"}, {"key", key_hex}, {"blob", parts->credentials}});
    };
    // 400 repeated letters compress well, so the gzipped form is the shorter one and the rewrite
    // picks it.
    const std::string long_text = json{{"notes", std::string(400, 'n')}}.dump();
    const CredentialsEdit edit{.username = "u", .key = kKey};
    {
        SCOPED_TRACE("plain JSON inside; comes back compressed because that is shorter");
        const std::string url = "https://v/s?credentials=" + seal(long_text, false) + "&x=1";
        const std::string once = rewrite_velmoradb_credentials_url(url, edit);
        ASSERT_NE(once, url);
        EXPECT_TRUE(once.ends_with("&x=1"));
        const auto opened = open(once);
        EXPECT_TRUE(opened["gzip"].get<bool>());
        EXPECT_EQ(json::parse(opened["json"].get<std::string>()),
                  (json{{"notes", std::string(400, 'n')}, {"username", "u"}}));
        // Two rewrites of the same URL must differ, which shows the nonce is not fixed.
        EXPECT_NE(rewrite_velmoradb_credentials_url(url, edit), once) << "a fresh nonce each time";
    }
    {
        SCOPED_TRACE("gzip inside; a short result stays uncompressed");
        // A sealed "null" is edited as if it were an empty object, giving {"username":"u"},
        // whereas the sealed "[1]" below is left alone.
        const std::string url = "https://v/s?credentials=" + seal("null", true);
        const auto opened = open(rewrite_velmoradb_credentials_url(url, edit));
        EXPECT_FALSE(opened["gzip"].get<bool>());
        EXPECT_EQ(opened["json"].get<std::string>(), R"({"username":"u"})");
    }
    const std::string small = "https://v/s?credentials=" + seal("{}", false);
    const struct {
        const char* name;
        std::string url;
        std::optional<std::string> key;
    } untouched[] = {
        {"inflates past 1 MiB", "https://v/s?credentials=" + seal("{}", true, 1024 * 1024 + 1),
         kKey},
        {"no key", small, std::nullopt},
        {"31-byte key", small, std::string(31, '\x5A')},
        {"33-byte key", small, std::string(33, '\x5A')},
        {"another key", small, std::string(32, '\x01')},
        {"padded base64", small + "==", kKey},
        {"array inside", "https://v/s?credentials=" + seal("[1]", false), kKey},
    };
    for (const auto& c : untouched) {
        SCOPED_TRACE(c.name);
        // Only the key differs from `edit`, so each case isolates one reason to refuse.
        CredentialsEdit e = edit;
        e.key = c.key;
        EXPECT_EQ(rewrite_velmoradb_credentials_url(c.url, e), c.url);
    }
    // The size limit is inclusive: exactly 1 MiB inflated still decrypts, one byte more does not.
    EXPECT_TRUE(decrypt_credentials_blob(
        split_credentials_url("https://v/s?credentials=" + seal("{}", true, 1024 * 1024))
            ->credentials,
        kKey))
        << "exactly 1 MiB still opens";
}

// apply_connect_as_user finds the key under velmoradb_url_auth_key as URL-safe unpadded base64 and
// reseals the blob with the edit; here {} plus a password becomes {"password":"pw"}.
TEST(VelmoraDbUrl, ConnectAsUserReachesASealedBlobThroughTheKeyParameter) {
    std::map<std::string, std::string> params = {
        {"velmoradb_url_auth_key", encode_url_safe_unpadded(kKey)}};
    CredentialVectors maker;
    params["url"] =
        "https://v/s?credentials=" + maker
                                         .call({{"cmd", "blob_seal"},
                                                {"key", CredentialVectors::to_hex(kKey)},
                                                {"plaintext", "{}"}})["blob"]
                                         .get<std::string>();
    const std::string before = params["url"];
    apply_connect_as_user({.password = "pw"}, params);
    ASSERT_NE(params["url"], before);
    EXPECT_EQ(*decrypt_credentials_blob(split_credentials_url(params["url"])->credentials, kKey),
              (json{{"password", "pw"}}));
    // A padded key text does not decode: no key, the sealed blob stays.
    params["velmoradb_url_auth_key"] = encode_url_safe_unpadded(kKey) + "=";
    // The URL from the first call is the baseline, so the equality below shows the second call
    // changed nothing.
    const std::string sealed = params["url"];
    apply_connect_as_user({.password = "other"}, params);
    EXPECT_EQ(params["url"], sealed);
}

class VelmoraDbHandoff : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(v);
        }
        // Raw pointers in static members keep these alive across every test of the suite;
        // TearDownTestSuite deletes them in reverse order.
        dir_ = new test_support::TempDir();
        ca_ = new test_support::TestCa(
            test_support::TestCa::make(dir_->path(), "velmoradb", "IP:127.0.0.1"));
        server_ = new test_support::StandInProcess(test_support::https_stand_in_script(), *ca_);
        setenv(platform::http::kCaBundleVariable, ca_->ca_cert.c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete ca_;
        delete dir_;
    }
    // Each test starts with no scripted answers, no recorded requests and no log lines.
    void SetUp() override {
        server_->reset();
        LogCapture::get().clear();
    }

    static std::string service(uint16_t port, const std::string& scheme = "https") {
        return scheme + "://127.0.0.1:" + std::to_string(port);
    }
    // The "url" parameter after one staging.
    static std::string stage(const std::string& url, bool with_key = true) {
        // The hand-off works on shared parameters and may replace "url" in place, so the result is
        // read back from the same map.
        AsyncShared<std::map<std::string, std::string>> params(
            std::map<std::string, std::string>{{"url", url}});
        // Without this entry staging is skipped silently (see "no key parameter"); the value "k"
        // is enough for it to proceed.
        if (with_key) {
            (*params.try_lock())->emplace("velmoradb_url_auth_key", "k");
        }
        // Blocks on the test runtime until staging has finished, whatever its outcome.
        test_support::test_runtime().block_on(stage_velmoradb_handoff(params, "ch-1", "conv-1"));
        return (**params.try_lock())["url"];
    }
    static std::vector<std::string> messages() {
        return LogCapture::get().messages(kConnectAsTarget);
    }

    static inline test_support::TempDir* dir_ = nullptr;
    static inline test_support::TestCa* ca_ = nullptr;
    static inline test_support::StandInProcess* server_ = nullptr;
};

// Every hand-off log line ends with these ids, passed to stage() as "ch-1" and "conv-1".
constexpr const char* kIds = "(channel_id: ch-1, conversation_id: conv-1)";

TEST_F(VelmoraDbHandoff, OutcomesOfTheStagingRequest) {
    // The POST body must carry this text exactly as it sits in the URL, escape included.
    const std::string credentials = "eyJ1IjoiYSJ9%3D";
    const std::string url =
        service(server_->port()) + "/s/t?x=1&credentials=" + credentials + "&&y";
    const struct {
        const char* name;
        json answer;
        std::string want_url;
        std::string message;
    } cases[] = {
        {"token",
         {{"status", 200}, {"body", R"({"token":"t k/~"})"}},
         service(server_->port()) + "/s/t?handoff=t%20k%2F~&x=1&&y",
         fmt::format("VelmoraDB credentials staged via handoff {}", kIds)},
        {"empty token",
         {{"status", 201}, {"body", R"({"token":""})"}},
         url,
         fmt::format("VelmoraDB handoff staging response carried no token; using ?credentials= "
                     "URL {}",
                     kIds)},
        {"token not a string",
         {{"status", 200}, {"body", R"({"token":5})"}},
         url,
         fmt::format("VelmoraDB handoff staging response carried no token; using ?credentials= "
                     "URL {}",
                     kIds)},
        {"body not JSON",
         {{"status", 200}, {"body", "token"}},
         url,
         fmt::format("VelmoraDB handoff staging response carried no token; using ?credentials= "
                     "URL {}",
                     kIds)},
        {"not supported",
         {{"status", 405}, {"body", ""}},
         url,
         fmt::format("VelmoraDB build does not support handoff (405); using ?credentials= URL {}",
                     kIds)},
        {"not found",
         {{"status", 404}, {"body", ""}},
         url,
         fmt::format("VelmoraDB build does not support handoff (404); using ?credentials= URL {}",
                     kIds)},
        {"server error",
         {{"status", 500}, {"body", R"({"token":"t"})"}},
         url,
         fmt::format("VelmoraDB handoff staging returned HTTP 500; using ?credentials= URL {}",
                     kIds)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        LogCapture::get().clear();
        // One scripted answer per case, for the staging path only.
        server_->script("/api/auth/handoff", json::array({c.answer}));
        EXPECT_EQ(stage(url), c.want_url);
        EXPECT_EQ(messages(), std::vector<std::string>{c.message});
        const auto requests = server_->requests();
        // Exactly one request per staging: no retry, whatever the outcome.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], "POST");
        EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
                  (json{{"credentials", credentials}}));
        // Passes if any header line is exactly Content-Type: application/json.
        bool json_type = false;
        for (const auto& h : requests[0]["headers"]) {
            json_type = json_type || (h[0] == "Content-Type" && h[1] == "application/json");
        }
        EXPECT_TRUE(json_type);
    }
}

TEST_F(VelmoraDbHandoff, NoRequestWithoutWhatItNeedsOrOverPlainHttpOffLoopback) {
    const std::string https = service(server_->port());
    const struct {
        const char* name;
        std::string url;
        bool with_key;
        std::vector<std::string> messages;
    } cases[] = {
        {"no key parameter", https + "/s?credentials=c", false, {}},
        {"no credentials", https + "/s?mode=ro", true, {}},
        {"no path after the host", "https://127.0.0.1?credentials=c", true, {}},
        {"plain HTTP to another host",
         "http://192.0.2.10/s?credentials=c",
         true,
         {fmt::format("VelmoraDB handoff staging refused: the service address is neither HTTPS "
                      "nor loopback; using ?credentials= URL {}",
                      kIds)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::get().clear();
        EXPECT_EQ(stage(c.url, c.with_key), c.url);
        EXPECT_EQ(messages(), c.messages);
    }
    // None of these cases reached the service, including the two whose URL points at it.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(VelmoraDbHandoff, TransportFailuresKeepTheCredentials) {
    {
        SCOPED_TRACE("plain HTTP to loopback is tried; nothing listens there");
        // Plain HTTP to loopback passes the destination check, so the failure comes from
        // connecting, and the URL still keeps its credentials.
        const std::string url = service(closed_port(), "http") + "/s?credentials=c";
        EXPECT_EQ(stage(url), url);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                  fmt::format("VelmoraDB handoff staging failed (connect); using "
                                              "?credentials= URL {}",
                                              kIds)});
    }
    {
        SCOPED_TRACE("the service answers too late");
        LogCapture::get().clear();
        // The answer is held back 7 seconds, so the elapsed-time check shows staging gives up
        // sooner and logs a timeout.
        server_->script(
            "/api/auth/handoff",
            json::array({{{"status", 200}, {"body", R"({"token":"t"})"}, {"delay", 7}}}));
        const std::string url = service(server_->port()) + "/s?credentials=c";
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(stage(url), url);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
        EXPECT_EQ(messages(), std::vector<std::string>{
                                  fmt::format("VelmoraDB handoff staging failed (timeout); using "
                                              "?credentials= URL {}",
                                              kIds)});
    }
}

}  // namespace
}  // namespace velmora_qor_webrtc::channel
