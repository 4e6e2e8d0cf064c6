#pragma once
// The arguments of connect: the version guacd announced, then one value for each parameter name
// guacd asked for, in guacd's order.
#include <span>
#include <string>
#include <vector>

#include "tessel-guacd/src/log_context.hpp"
#include "tessel-guacd/src/preparation.hpp"

namespace tessel_guacd {

inline constexpr std::string_view kExpectedVersion = "VERSION_1_5_0";

// The first argument of args. Missing or different versions are warned about but never refused:
// guacd is answered in its own version.
std::string connect_version(const std::vector<std::string>& args, const LogContext& ctx);

// A join sets only the argument named exactly "read-only": "true" for a read-only join, else
// empty (guacd reads any non-empty value as true, so never "false").
std::vector<std::string> join_connect_values(std::span<const std::string> requested,
                                             const HandshakePlan& plan, const LogContext& ctx);

// Each requested name gets the parameter of the same normalised name, or the empty text; supplied
// parameters guacd did not ask for are warned about and not sent.
std::vector<std::string> new_session_connect_values(std::span<const std::string> requested,
                                                    const HandshakePlan& plan,
                                                    const LogContext& ctx);

}  // namespace tessel_guacd
