#pragma once
// The channel's guacd connection parameters, shared by the channel and all its connections. The
// handshake copies what it needs while it holds the lock and writes the RDP user-name edits back,
// so other connections of the channel see them.
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/async/sync.hpp"

namespace tessel_guacd {

using ParamMap = std::unordered_map<std::string, std::string>;

struct GuacdParams {
    platform::async::Mutex mutex;
    ParamMap values;  // read and written only while `mutex` is held
};

using SharedGuacdParams = std::shared_ptr<GuacdParams>;

}  // namespace tessel_guacd
