/*
 * Decides which parameter names hold secrets and copies a connect instruction with those values
 * masked, leaving the original unchanged.
 */
#include "tessel-guacd/src/redaction.hpp"

#include <algorithm>
#include <array>

#include "tessel-guacd/src/arg_names.hpp"

namespace tessel_guacd {

namespace {

constexpr std::array<std::string_view, 6> kSensitiveParts = {
    "password", "passphrase", "privatekey", "publickey", "secret", "token",
};

}  // namespace

bool is_sensitive_arg_name(std::string_view name) {
    const std::string normalized = normalize_arg_name(name);
    // A name counts when its normalised form ends in "key" or contains any listed part.
    return normalized.ends_with("key") ||
           std::any_of(kSensitiveParts.begin(), kSensitiveParts.end(), [&](std::string_view part) {
               return normalized.find(part) != std::string::npos;
           });
}

tessel_protocol::OwnedInstruction redact_connect(const tessel_protocol::OwnedInstruction& connect,
                                                 std::span<const std::string> requested) {
    tessel_protocol::OwnedInstruction shown = connect;
    // Stops at whichever list runs out first. With requested {"hostname", "password"} and args
    // {version, host, pw}, only args[2] is replaced.
    for (size_t i = 0; i < requested.size() && i + 1 < shown.args.size(); ++i) {
        if (is_sensitive_arg_name(requested[i])) {
            shown.args[i + 1] = kRedactionMarker;
        }
    }
    return shown;
}

}  // namespace tessel_guacd
