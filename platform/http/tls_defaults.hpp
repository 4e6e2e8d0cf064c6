#pragma once
// The process TLS defaults live in platform/tls; this name stays until its last user moves.
#include "platform/tls/tls_defaults.hpp"

namespace platform::http {
using tls::apply_default_tls_provider;
using tls::default_tls_provider;
using tls::install_default_tls_provider;
using tls::TlsDefaults;
}  // namespace platform::http
