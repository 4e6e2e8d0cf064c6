#pragma once
// Shared pieces of the router client's tests: the loopback stand-in router (one per test
// process, with its own CA that the HTTP layer is told to trust), devices registered with it,
// a runtime to run requests on, and a log capture for tests that run in a child process.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async/async.hpp"
#include "platform/http/client.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "test-support/child_process.hpp"
#include "test-support/env.hpp"
#include "test-support/https_stand_in.hpp"
#include "test-support/log_capture.hpp"

namespace router_test {

using nlohmann::json;

struct Device {
    std::string client_id;    // standard base64
    std::string private_key;  // standard base64 of PKCS#8 DER
    std::string
        hostname;  // "localhost:<port>": the router is then https://connect.localhost:<port>

    std::string config() const {
        return json{{"clientId", client_id}, {"privateKey", private_key}, {"hostname", hostname}}
            .dump();
    }
};

class StandInRouter {
  public:
    // Started on first use and stopped when the test program ends.
    static StandInRouter& get() {
        static StandInRouter* router = [] {
            auto* r = new StandInRouter();
            test_support::at_test_program_end([r] { delete r; });
            return r;
        }();
        return *router;
    }

    Device new_device() {
        auto d = server_->call({{"cmd", "new_device"}});
        return {d.at("client_id"), d.at("private_key"),
                "localhost:" + std::to_string(server_->port())};
    }
    test_support::StandInProcess& server() { return *server_; }
    // Requests recorded for one path, e.g. "/api/device/connect_state".
    std::vector<json> requests_to(const std::string& path) {
        std::vector<json> out;
        for (auto& r : server_->requests()) {
            if (r.at("path") == path) {
                out.push_back(r);
            }
        }
        return out;
    }

  private:
    StandInRouter() {
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "VQOR_ROUTER_HOST", "TEST_MODE_SKIP_POST_CONNECTION_STATE"}) {
            unsetenv(v);
        }
        auto ca =
            test_support::TestCa::make(dir_.path(), "router", "DNS:connect.localhost,IP:127.0.0.1");
        server_ = std::make_unique<test_support::StandInProcess>(
            test_support::source_root() /
                "velmora-qor-webrtc/tests/router_server/router_stand_in.py",
            ca);
        setenv(platform::http::kCaBundleVariable, ca.ca_cert.c_str(), 1);
    }
    test_support::TempDir dir_;
    std::unique_ptr<test_support::StandInProcess> server_;
};

inline const std::string kChallengePath = "/api/device/get_challenge";
inline const std::string kStatePath = "/api/device/connect_state";
inline const std::string kCredsPath = "/api/device/relay_access_creds";

inline platform::async::Runtime& runtime() {
    return test_support::test_runtime();
}

template <class T>
T run(platform::async::Task<T> task) {
    return runtime().block_on(std::move(task));
}

inline std::vector<std::pair<std::string, std::string>> headers_of(const json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : request.at("headers")) {
        out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    return out;
}

inline std::optional<std::string> header(const json& request, const std::string& name) {
    for (auto& [k, v] : headers_of(request)) {
        if (k == name) {
            return v;
        }
    }
    return std::nullopt;
}

using test_support::ScopedEnv;

// The process log capture; install it only inside in_child().
using LogCapture = test_support::LogCapture;
using LogLine = LogCapture::Line;

// Runs `body` in a fresh child process (the test re-executed alone), for tests that need the
// process logger or other once-per-process state; the stand-in router and the runtime of the
// child are ended there.
template <class F>
void in_child(F body) {
    test_support::in_child_process([&] {
        body();
        test_support::end_test_program_now();
    });
}

}  // namespace router_test
