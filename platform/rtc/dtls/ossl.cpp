/*
 * Helpers for this thread's OpenSSL error queue: one empties it only when something is queued, and
 * the other drains it into a single message.
 */
#include "platform/rtc/dtls/ossl.hpp"

#include <openssl/err.h>

namespace platform::rtc::dtls {

void clear_stale_errors() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

std::string openssl_error_text(const char* fallback) {
    std::string text;
    // ERR_get_error pops the oldest code, so reasons appear oldest first and the queue ends empty.
    while (unsigned long code = ERR_get_error()) {
        if (!text.empty()) {
            text += "; ";
        }
        const char* reason = ERR_reason_error_string(code);
        if (reason != nullptr) {
            text += reason;
        } else {
            char buf[256];
            ERR_error_string_n(code, buf, sizeof buf);
            text += buf;
        }
    }
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace platform::rtc::dtls
