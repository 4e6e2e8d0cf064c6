#pragma once
// The factory of peer connections, built from a setting engine. Every connection it makes gets
// the engine's ICE timers and address policy, its own context (a strand of the runtime) and its
// own certificate. A media setup (media engine and interceptor registry) lets its connections
// send video; without one they carry data channels only.
#include <memory>

#include "platform/async/task.hpp"
#include "platform/rtc/configuration.hpp"
#include "platform/rtc/media_setup.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "platform/rtc/rtc_error.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace platform::rtc {

class Api {
  public:
    explicit Api(std::shared_ptr<async::Runtime> runtime, SettingEngine settings = {});
    Api(std::shared_ptr<async::Runtime> runtime, SettingEngine settings, MediaSetup media);

    // Fails when the configuration cannot be used (an ICE server URL it cannot read) or a layer
    // cannot be set up.
    async::Task<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(
        RtcConfiguration configuration) const;

    const SettingEngine& setting_engine() const { return settings_; }
    const std::shared_ptr<async::Runtime>& runtime() const { return runtime_; }
    // None for a data-only Api.
    const std::shared_ptr<const MediaSetup>& media() const { return media_; }

  private:
    std::shared_ptr<async::Runtime> runtime_;
    SettingEngine settings_;
    std::shared_ptr<const MediaSetup> media_;
};

}  // namespace platform::rtc
