#pragma once
// Routes the diagnostics of the C libraries under the WebRTC stack into the process logger, each
// under its own target, so they reach the same place as the system's own records.
#include <cstdarg>

namespace platform::log {

// Installs the GLib log writer (libnice logs through GLib): records of the "libnice" domains go
// to the target "libnice", other domains to "glib::<domain>" ("glib" when there is none).
// Idempotent.
void install_glib_log_bridge();

// The debug printer to hand to usrsctp at initialisation: each line becomes a debug record of
// the target "usrsctp".
void usrsctp_debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform::log
