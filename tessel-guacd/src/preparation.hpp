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

// Where a split that left a backslash in the user part keeps the name it split. No guacd
// parameter name holds a space, so guacd never asks for it, and it is never sent.
inline constexpr const char* kSplitUserNameKey = "username (before split)";

// RDP only. "AzureAD\user" and ".\AzureAD\user" set security to aad; any other name with a
// backslash is split at its first one into domain and username. Applying it again changes
// nothing, even when the user part holds a backslash of its own.
void apply_rdp_user_name_forms(ParamMap& params, const LogContext& ctx);

// Applies the user-name forms to `params`, then reads the plan from it.
HandshakePlan prepare_handshake(ParamMap& params, const LogContext& ctx);

}  // namespace tessel_guacd
