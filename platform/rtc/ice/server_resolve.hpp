#pragma once
// Host names of ICE servers and of remote candidates become addresses before libnice sees them.
// Everything here blocks: run it on the runtime's blocking threads.
#include <string>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/rtc/ice/server_url.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace platform::rtc::ice {

// Numeric addresses of `host`, IPv4 ones first (libnice takes one address per server, and
// servers are reached over IPv4 far more often). A numeric host is returned as it is.
Result<std::vector<std::string>> resolve_host(const std::string& host);

struct ResolvedServer {
    ServerEntry entry;
    std::vector<std::string> addresses;  // empty when resolution failed
    std::string error;                   // why it failed
};

std::vector<ResolvedServer> resolve_servers(const std::vector<ServerEntry>& servers);

// The same on the runtime's blocking threads. (Built outside any coroutine: g++ 12 mishandles
// lambdas that capture a coroutine's parameters.)
async::Task<Result<std::vector<std::string>>> resolve_host_off_thread(async::Runtime& runtime,
                                                                      std::string host);
async::Task<std::vector<ResolvedServer>> resolve_servers_off_thread(
    async::Runtime& runtime, std::vector<ServerEntry> servers);

}  // namespace platform::rtc::ice
