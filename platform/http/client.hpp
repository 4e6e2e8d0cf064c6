#pragma once
// An HTTP(S) client awaitable from the task runtime. Certificate verification is always on;
// there is no setting that turns it off. The trusted roots are the system's, or only those of
// the PEM file named by VELMORA_HTTP_CA_BUNDLE (read at every request), which is how tests
// trust a CA of their own. Proxies come from the environment as libcurl reads them
// (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY). Redirects are not followed.
#include <memory>

#include <tl/expected.hpp>

#include "platform/async/duration.hpp"
#include "platform/async/task.hpp"
#include "platform/http/request.hpp"

namespace platform::http {

inline constexpr const char* kCaBundleVariable = "VELMORA_HTTP_CA_BUNDLE";

struct ClientConfig {
    // Idle connections kept for reuse, at most.
    long max_idle_connections = 10;
    // An idle connection older than this is not reused.
    async::Duration idle_timeout = async::Duration::from_secs(90);
};

namespace detail {
class TransferThread;
}

class Client : public std::enable_shared_from_this<Client> {
  public:
    static tl::expected<std::shared_ptr<Client>, std::string> create(ClientConfig config = {});
    ~Client();

    // Checks the request (headers, time limit), then runs it. Cancelling the awaiting task
    // drops the transfer. A non-2xx status is a response, not an error.
    async::Task<tl::expected<Response, Error>> send(Request request);

  private:
    explicit Client(std::unique_ptr<detail::TransferThread> thread);
    std::unique_ptr<detail::TransferThread> thread_;
};

// The process-wide client, created on first successful use and kept for the life of the
// process. A failed creation is not remembered: the next call tries again.
tl::expected<std::shared_ptr<Client>, std::string> shared_client();

}  // namespace platform::http
