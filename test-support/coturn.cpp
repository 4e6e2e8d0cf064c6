/*
 * Runs coturn on loopback for tests, plus a TCP tap that records how each client connection began.
 * Coturn::start makes a temporary directory and a self-signed certificate, picks two ports, and
 * spawns turnserver with its output logged there. It then polls until both ports accept TCP. The
 * destructor stops the server and removes the directory unless a failed start kept it. TcpTap runs
 * one accepting thread and one relay thread per client; all of them stop through stop_, and the
 * recorded bytes are shared under mu_.
 */
#include "test-support/coturn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

extern char** environ;

namespace test_support {
namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A bind to the chosen port tells whether it is free for that socket type; 0 means it is not. The
// socket is closed at once, so the answer can be stale when the port is used.
uint16_t bound_port(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    auto a = loopback(port);
    uint16_t result = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        result = ntohs(a.sin_port);
    }
    close(fd);
    return result;
}

bool accepts_tcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A self-signed certificate for "localhost" (only), written as PEM files.
bool write_certificate(const std::string& cert_file, const std::string& key_file) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    bool ok = key != nullptr && x != nullptr;
    if (ok) {
        // Version value 2 stands for X.509 v3, which the extensions below require.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from an hour before now to a day after.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer equals subject and the certificate's own key signs it, so it is self-signed.
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            // CA:TRUE lets the certificate serve as its own trust anchor. Once ok is false, later
            // extensions are no longer added.
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            ok = ok && ext != nullptr && X509_add_ext(x, ext, -1) == 1;
            X509_EXTENSION_free(ext);
        }
        ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* c = fopen(cert_file.c_str(), "w");
        FILE* k = fopen(key_file.c_str(), "w");
        // Both files are closed whatever the outcome; the private key is written unencrypted.
        ok = c && k && PEM_write_X509(c, x) == 1 &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) {
            fclose(c);
        }
        if (k) {
            fclose(k);
        }
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

// The last `count` lines of a text file, for a failure report.
std::string last_lines(const std::string& path, size_t count) {
    std::ifstream in(path);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
        // Only the last `count` lines stay in the deque; with count 0 it ends empty.
        if (lines.size() > count) {
            lines.pop_front();
        }
    }
    std::string out;
    for (const auto& line : lines) {
        out += "\n  " + line;
    }
    return out;
}

}  // namespace

// Below the kernel's ephemeral range, where the agents' own sockets are, and in a block of this
// process's own, so that tests running side by side do not pick the same ports.
uint16_t free_port() {
    static std::atomic<unsigned> next{0};
    // Each pid selects a block of 16 ports between 20000 and 29599: pid 12345 gives 20000 + (12345
    // % 600) * 16 = 20000 + 345 * 16 = 25520, so the block is 25520 to 25535.
    const unsigned base = 20000 + (static_cast<unsigned>(getpid()) % 600) * 16;
    for (int attempt = 0; attempt < 64; ++attempt) {
        // next is shared by every call and thread, so successive calls move through the block. The
        // 64 attempts cover its 16 ports four times; 0 means none was free for both TCP and UDP.
        auto port = static_cast<uint16_t>(base + next++ % 16);
        if (bound_port(SOCK_STREAM, port) == port && bound_port(SOCK_DGRAM, port) == port) {
            return port;
        }
    }
    return 0;
}

std::unique_ptr<Coturn> Coturn::start(std::string* why, std::vector<std::string> extra_args) {
    const char* binary = "/usr/bin/turnserver";
    // On every failure before the spawn, the returned null destroys t, and its destructor removes
    // any directory already made.
    if (access(binary, X_OK) != 0) {
        *why = "coturn is not installed (scripts/bootstrap installs it)";
        return nullptr;
    }
    std::unique_ptr<Coturn> t(new Coturn());
    char dir[] = "/tmp/ice-coturn-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *why = "no temporary directory";
        return nullptr;
    }
    t->dir_ = dir;
    t->cert_ = t->dir_ + "/cert.pem";
    std::string key = t->dir_ + "/key.pem";
    if (!write_certificate(t->cert_, key)) {
        *why = "the test certificate could not be made";
        return nullptr;
    }
    t->port_ = free_port();
    // The TLS port must differ from the plain one; since next moves on, the second call usually
    // gives another port anyway.
    do {
        t->tls_port_ = free_port();
    } while (t->tls_port_ == t->port_);
    std::vector<std::string> args = {binary,
                                     "-n",
                                     "--lt-cred-mech",
                                     "--user",
                                     "u:p",
                                     "--realm",
                                     "test",
                                     "--listening-ip",
                                     "127.0.0.1",
                                     "--relay-ip",
                                     "127.0.0.1",
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--no-dtls",
                                     "--listening-port",
                                     std::to_string(t->port_),
                                     "--tls-listening-port",
                                     std::to_string(t->tls_port_),
                                     "--cert",
                                     t->cert_,
                                     "--pkey",
                                     key,
                                     "--pidfile",
                                     t->dir_ + "/turnserver.pid",
                                     "--log-file",
                                     "stdout"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = t->dir_ + "/turnserver.log";
    // With "--log-file stdout", turnserver logs to its stdout, which goes to turnserver.log.
    // stderr is made a copy of it, so both land in one file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&t->pid_, binary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        t->pid_ = -1;
        *why = "turnserver could not be started";
        return nullptr;
    }
    // The reason points at the log, so the log outlives the failed server.
    auto failed = [&](std::string reason) {
        // A turnserver still running when failed is called is stopped later by the destructor;
        // only the directory is kept.
        t->keep_dir_ = true;
        *why = reason + "; see " + log + ", which ends with:" + last_lines(log, 10);
        return nullptr;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ready means both the plain and the TLS port accept a connection. An exit seen meanwhile is
    // reaped here and pid_ is cleared, so the destructor signals nothing.
    while (!(accepts_tcp(t->port_) && accepts_tcp(t->tls_port_))) {
        int status = 0;
        if (waitpid(t->pid_, &status, WNOHANG) == t->pid_) {
            t->pid_ = -1;
            return failed("turnserver exited at start");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return failed("turnserver did not listen within 10 s");
        }
        usleep(20000);
    }
    return t;
}

Coturn::~Coturn() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // SIGTERM gets up to 100 × 20 ms = 2 s before SIGKILL.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            usleep(20000);
        }
        // If the loop already reaped the child, this waitpid returns -1 rather than 0, so SIGKILL
        // goes only to a server still running.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!dir_.empty() && !keep_dir_) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

TcpTap::TcpTap(uint16_t target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0) {
        throw std::runtime_error("tap: cannot listen");
    }
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accepting thread starts only after listener_ and port_ are set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpTap::~TcpTap() {
    // threads_ is changed only by the acceptor, so joining the acceptor first stops it growing
    // before it is walked. Each relay notices stop_ within its 50 ms poll.
    stop_ = true;
    acceptor_.join();
    for (auto& t : threads_) {
        t.join();
    }
    close(listener_);
}

std::vector<std::vector<uint8_t>> TcpTap::first_bytes() {
    std::lock_guard lock(mu_);
    // A copy is taken under mu_, since relay threads may still be appending.
    return first_bytes_;
}

void TcpTap::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout bounds how long a set stop_ goes unnoticed.
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        int client = accept(listener_, nullptr, nullptr);
        if (client >= 0) {
            threads_.emplace_back([this, client] { relay(client); });
        }
    }
}

void TcpTap::relay(int client) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(target_);
    // Each client gets its own connection to the target; if that connect fails, the client is just
    // closed.
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        return;
    }
    bool first = true;
    uint8_t buf[16384];
    while (!stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) {
            continue;
        }
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            // POLLHUP and POLLERR are taken as well, so a side that closed or failed is read,
            // returns 0 or less, and ends the relay.
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                done = true;
                break;
            }
            // Only the client's first read is recorded, up to 8 bytes: a first chunk of 5 bytes is
            // kept whole, one of 300 gives its first 8.
            if (i == 0 && first) {
                first = false;
                std::lock_guard lock(mu_);
                first_bytes_.emplace_back(buf, buf + std::min<ssize_t>(n, 8));
            }
            // A short or failed write also ends the relay; both sockets are closed whichever side
            // stopped.
            done = write(i == 0 ? server : client, buf, n) != n;
        }
        if (done) {
            break;
        }
    }
    close(client);
    close(server);
}

}  // namespace test_support
