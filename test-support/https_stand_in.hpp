#pragma once
// A throw-away certificate authority made with the openssl command, and a loopback HTTPS
// stand-in server run as a /usr/bin/python3 child process that the test drives through JSON
// lines.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async/runtime.hpp"
#include "platform/http/client.hpp"
#include "test-support/child_process.hpp"

namespace test_support {

// The stand-in server's script in the source tree.
inline std::filesystem::path https_stand_in_script() {
    return support_file("https_stand_in_server.py");
}

namespace detail {
// Clean-up that must run when the test program ends, not at exit: a child forked by a death test
// exits too, and must neither join threads it does not have nor stop its parent's servers.
struct EndActions : ::testing::Environment {
    std::vector<std::function<void()>> actions;
    void TearDown() override {
        while (!actions.empty()) {
            auto action = std::move(actions.back());
            actions.pop_back();
            action();
        }
    }
};
inline EndActions& end_actions() {
    static EndActions* actions = [] {
        auto* a = new EndActions();
        ::testing::AddGlobalTestEnvironment(a);
        return a;
    }();
    return *actions;
}
}  // namespace detail

// Runs `action` when the test program ends, after the actions registered later.
inline void at_test_program_end(std::function<void()> action) {
    detail::end_actions().actions.push_back(std::move(action));
}

// For a child process that leaves through exit() instead of the end of the test program.
inline void end_test_program_now() {
    detail::end_actions().TearDown();
}

// One runtime for a test process, built on first use. The HTTP client, and with it the TLS
// library, whose exit handler must run after the runtime's threads have ended, is set up first.
inline platform::async::Runtime& test_runtime() {
    static const std::shared_ptr<platform::async::Runtime>* rt = [] {
        EXPECT_TRUE(platform::http::shared_client().has_value());
        auto* r =
            new std::shared_ptr<platform::async::Runtime>(platform::async::Runtime::create(2));
        at_test_program_end([r] { (*r)->shutdown(platform::async::Duration::from_secs(5)); });
        return r;
    }();
    return **rt;
}

// A CA and one server certificate it signed, for the given DNS names and IP addresses.
struct TestCa {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;

    static TestCa make(const std::filesystem::path& dir, const std::string& name,
                       const std::string& subject_alt_names) {
        const std::string openssl = "/usr/bin/openssl";
        const auto p = [&](const char* suffix) { return (dir / (name + suffix)).string(); };
        {
            std::ofstream ext(p("-ext.cnf"));
            ext << "subjectAltName=" << subject_alt_names << "\n"
                << "basicConstraints=critical,CA:FALSE\n"
                << "extendedKeyUsage=serverAuth\n";
        }
        const bool ok =
            run_quietly({openssl,
                         "req",
                         "-x509",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:P-256",
                         "-nodes",
                         "-keyout",
                         p("-ca.key"),
                         "-out",
                         p("-ca.pem"),
                         "-days",
                         "2",
                         "-subj",
                         "/CN=" + name + " test CA",
                         "-addext",
                         "basicConstraints=critical,CA:TRUE",
                         "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"}) &&
            run_quietly({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", p("-server.key"), "-out", p("-server.csr"), "-subj",
                         "/CN=" + name + " server"}) &&
            run_quietly({openssl, "x509", "-req", "-in", p("-server.csr"), "-CA", p("-ca.pem"),
                         "-CAkey", p("-ca.key"), "-CAcreateserial", "-days", "2", "-out",
                         p("-server.pem"), "-extfile", p("-ext.cnf")});
        if (!ok) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
        return {p("-ca.pem"), p("-server.pem"), p("-server.key")};
    }
};

// A Python server child process speaking one JSON line per command on stdin/stdout.
class StandInProcess {
  public:
    StandInProcess(const std::filesystem::path& script, const TestCa& ca,
                   std::vector<std::string> extra = {})
        : child_(arguments(script, ca, std::move(extra))) {
        if (!child_.running()) {
            throw std::runtime_error("cannot start the stand-in server");
        }
        port_ = read_reply().at("port").get<uint16_t>();
    }

    uint16_t port() const { return port_; }

    nlohmann::json call(const nlohmann::json& command) {
        if (!child_.write_line(command.dump())) {
            throw std::runtime_error("the stand-in server is gone");
        }
        return read_reply();
    }

    void script(const std::string& path, const nlohmann::json& responses) {
        call({{"cmd", "script"}, {"path", path}, {"responses", responses}});
    }
    nlohmann::json requests() { return call({{"cmd", "requests"}}).at("requests"); }
    void reset() { call({{"cmd", "reset"}}); }

  private:
    static std::vector<std::string> arguments(const std::filesystem::path& script, const TestCa& ca,
                                              std::vector<std::string> extra) {
        std::vector<std::string> argv{
            "/usr/bin/python3",      script.string(), "--cert",
            ca.server_cert.string(), "--key",         ca.server_key.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    nlohmann::json read_reply() {
        auto line = child_.read_line(std::chrono::seconds(20));
        if (!line) {
            throw std::runtime_error("the stand-in server did not answer");
        }
        return nlohmann::json::parse(*line);
    }

    ChildProcess child_;
    uint16_t port_ = 0;
};

}  // namespace test_support
