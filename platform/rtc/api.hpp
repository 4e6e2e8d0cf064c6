#pragma once
// The factory of peer connections, built from a setting engine. Every connection it makes gets
// the engine's ICE timers and address policy, its own context (a strand of the runtime) and its
// own certificate. Data channels only for now: a media engine and an interceptor registry join
// the engine here when the video track comes.
#include <memory>

#include "platform/async/task.hpp"
#include "platform/rtc/configuration.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "platform/rtc/rtc_error.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace platform::rtc {

class Api {
  public:
    explicit Api(std::shared_ptr<async::Runtime> runtime, SettingEngine settings = {});

    // Fails when the configuration cannot be used (an ICE server URL it cannot read) or a layer
    // cannot be set up.
    async::Task<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(
        RtcConfiguration configuration) const;

    const SettingEngine& setting_engine() const { return settings_; }
    const std::shared_ptr<async::Runtime>& runtime() const { return runtime_; }

  private:
    std::shared_ptr<async::Runtime> runtime_;
    SettingEngine settings_;
};

}  // namespace platform::rtc
