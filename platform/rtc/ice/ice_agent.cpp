/*
 * IceAgent is a thin front for an AgentCore held through a shared_ptr. create parses the server
 * list, builds the core and opens it, and closes the core again if opening fails. The destructor
 * closes the core. Every other method forwards to the core unchanged, so behaviour and threading
 * rules are those of AgentCore.
 */
#include "platform/rtc/ice/ice_agent.hpp"

#include "platform/rtc/ice/agent_core.hpp"

namespace platform::rtc::ice {

Result<std::unique_ptr<IceAgent>> IceAgent::create(std::shared_ptr<async::Runtime> runtime,
                                                   async::Executor executor, IceSettings settings,
                                                   IceConfig config, Role role, Handlers handlers) {
    // A bad server list is reported before any core or libnice state exists.
    auto servers = parse_servers(config.servers);
    if (!servers) {
        return tl::make_unexpected(servers.error());
    }
    auto core = std::make_shared<AgentCore>(std::move(runtime), std::move(executor),
                                            std::move(settings), std::move(config),
                                            std::move(*servers), role, std::move(handlers));
    // A failed open still closes the core, so what opening set up is torn down before the error is
    // returned.
    if (auto opened = core->open(); !opened) {
        core->close();
        return tl::make_unexpected(opened.error());
    }
    return std::unique_ptr<IceAgent>(new IceAgent(std::move(core)));
}

IceAgent::IceAgent(std::shared_ptr<AgentCore> core) : core_(std::move(core)) {}
// Destroying the front closes the core even if close() was already called; a core that others
// still reference stays alive.
IceAgent::~IceAgent() {
    core_->close();
}

void IceAgent::set_handlers(Handlers handlers) {
    core_->set_handlers(std::move(handlers));
}
Result<void> IceAgent::set_config(IceConfig config) {
    return core_->set_config(std::move(config));
}
const IceConfig& IceAgent::config() const {
    return core_->config();
}
void IceAgent::set_role(Role role) {
    core_->set_role(role);
}
Credentials IceAgent::local_credentials() const {
    return core_->local_credentials();
}
Result<void> IceAgent::gather() {
    return core_->gather();
}
// A restart returns the fresh local credentials that are to be signalled to the peer.
Result<Credentials> IceAgent::restart() {
    return core_->restart();
}
Result<bool> IceAgent::set_remote_credentials(const Credentials& remote) {
    return core_->set_remote_credentials(remote);
}
Result<void> IceAgent::add_remote_candidate(std::string_view candidate) {
    return core_->add_remote_candidate(candidate);
}
void IceAgent::add_remote_end_of_candidates() {
    core_->add_remote_end_of_candidates();
}
// The result is the core's own answer on whether the packet was taken.
bool IceAgent::send(std::span<const uint8_t> packet) {
    return core_->send(packet);
}
// hold_sends and release_sends are forwarded as a pair; whatever the core does between them is its
// own.
void IceAgent::hold_sends() {
    core_->hold_sends();
}
void IceAgent::release_sends() {
    core_->release_sends();
}
void IceAgent::set_receive_coalescing(bool on) {
    core_->set_receive_coalescing(on);
}
GatheringState IceAgent::gathering_state() const {
    return core_->gathering_state();
}
ConnectionState IceAgent::connection_state() const {
    return core_->connection_state();
}
std::vector<std::string> IceAgent::local_candidates() const {
    return core_->local_candidates();
}
IceStats IceAgent::stats() const {
    return core_->stats();
}
void IceAgent::close() {
    core_->close();
}
// After close, the owner can await this task to learn when the core has let go of its resources.
async::Task<void> IceAgent::wait_released() const {
    return core_->wait_released();
}

}  // namespace platform::rtc::ice
