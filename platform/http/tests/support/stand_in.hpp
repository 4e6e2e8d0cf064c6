#pragma once
// Test support: a throw-away certificate authority made with the openssl command, and a
// loopback HTTPS stand-in server run as a /usr/bin/python3 child process that the test drives
// through JSON lines. Header-only, so that other packages' tests can use it too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async/runtime.hpp"
#include "platform/http/client.hpp"

extern char** environ;

namespace platform::http::testing {

namespace fs = std::filesystem;

// The source tree: $VQ_SOURCE_DIR, else the one named in the CMakeCache.txt of the build tree
// that holds this test executable.
inline fs::path source_root() {
    if (const char* dir = std::getenv("VQ_SOURCE_DIR")) {
        return dir;
    }
    for (fs::path p = fs::read_symlink("/proc/self/exe").parent_path(); !p.empty();
         p = p.parent_path()) {
        std::ifstream cache(p / "CMakeCache.txt");
        for (std::string line; std::getline(cache, line);) {
            const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
            if (line.rfind(key, 0) == 0) {
                return line.substr(key.size());
            }
        }
        if (p == p.root_path()) {
            break;
        }
    }
    throw std::runtime_error("cannot find the source tree; set VQ_SOURCE_DIR");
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
inline async::Runtime& test_runtime() {
    static const std::shared_ptr<async::Runtime>* rt = [] {
        EXPECT_TRUE(shared_client().has_value());
        auto* r = new std::shared_ptr<async::Runtime>(async::Runtime::create(2));
        at_test_program_end([r] { (*r)->shutdown(async::Duration::from_secs(5)); });
        return r;
    }();
    return **rt;
}

class TempDir {
  public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "vq-test-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Runs a program with its output discarded; true when it exits with 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA and one server certificate it signed, for the given DNS names and IP addresses.
struct TestCa {
    fs::path ca_cert;
    fs::path server_cert;
    fs::path server_key;

    static TestCa make(const fs::path& dir, const std::string& name,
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
    StandInProcess(const fs::path& script, const TestCa& ca, std::vector<std::string> extra = {}) {
        // A write to a child that died must fail, not kill the test.
        signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> argv{
            "/usr/bin/python3",      script.string(), "--cert",
            ca.server_cert.string(), "--key",         ca.server_key.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start the stand-in server");
        }
        port_ = read_reply().at("port").get<uint16_t>();
    }

    ~StandInProcess() {
        close(to_child_);
        close(from_child_);
        if (pid_ <= 0) {
            return;
        }
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    uint16_t port() const { return port_; }

    nlohmann::json call(const nlohmann::json& command) {
        const std::string line = command.dump() + "\n";
        if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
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
    nlohmann::json read_reply() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return nlohmann::json::parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{from_child_, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("the stand-in server did not answer");
            }
            char chunk[4096];
            const ssize_t n = read(from_child_, chunk, sizeof chunk);
            if (n <= 0) {
                throw std::runtime_error("the stand-in server closed its output");
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    uint16_t port_ = 0;
    std::string buffer_;
};

}  // namespace platform::http::testing
