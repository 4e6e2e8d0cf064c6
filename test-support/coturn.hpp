#pragma once
// A TURN server for the tests: coturn on loopback with the long-term credentials u:p, its TLS
// port presenting a certificate made here for the name "localhost" (and no address).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class Coturn {
  public:
    // Null, with the reason in `why`, when it cannot be started. When turnserver itself failed,
    // its log is kept and `why` names it and ends with its last lines. `extra_args` are added to
    // turnserver's command line.
    static std::unique_ptr<Coturn> start(std::string* why,
                                         std::vector<std::string> extra_args = {});
    ~Coturn();

    uint16_t port() const { return port_; }  // UDP and TCP
    uint16_t tls_port() const { return tls_port_; }
    const std::string& certificate_file() const { return cert_; }  // its own trust anchor

  private:
    Coturn() = default;
    std::string dir_;
    std::string cert_;
    uint16_t port_ = 0;
    uint16_t tls_port_ = 0;
    pid_t pid_ = -1;
    bool keep_dir_ = false;  // a failed start leaves its log for whoever reads the reason
};

// Forwards TCP connections from a loopback port to another one and keeps the first bytes each
// client sent, to see what went over the wire.
class TcpTap {
  public:
    explicit TcpTap(uint16_t target);
    ~TcpTap();
    uint16_t port() const { return port_; }
    std::vector<std::vector<uint8_t>> first_bytes();

  private:
    void accept_loop();
    void relay(int client);

    uint16_t target_;
    uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> first_bytes_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A port that was free on 127.0.0.1 for both TCP and UDP a moment ago.
uint16_t free_port();

}  // namespace test_support
