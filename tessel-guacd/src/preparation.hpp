#pragma once
// Everything the handshake needs from the channel's parameters, worked out while their lock is
// held so that no I/O happens under it. The RDP user-name edits are written back to the shared
// map and stay there whatever the handshake's outcome.
#include <string>

#include "tessel-guacd/src/guacd_params.hpp"
#include "tessel-guacd/src/log_context.hpp"
#include "tessel-guacd/src/screen_size.hpp"

namespace tessel_guacd {

struct HandshakePlan {
    bool join = false;       // connectionid present, even empty
    std::string select_arg;  // the connection id to join, else the protocol
    std::string readonly_text;
    bool readonly = false;
    ScreenSize screen;
    std::string audio;
    std::string video;
    std::string image;
    ParamMap connect_map;  // new session: the whole map with the resolved screen; join: empty
};

// RDP only. "AzureAD\user" and ".\AzureAD\user" set security to aad; "DOMAIN\user" (exactly one
// backslash) is split into domain and username. Applying it again changes nothing.
void apply_rdp_user_name_forms(ParamMap& params, const LogContext& ctx);

// Applies the user-name forms to `params`, then reads the plan from it.
HandshakePlan prepare_handshake(ParamMap& params, const LogContext& ctx);

}  // namespace tessel_guacd
