#pragma once
// The BIO between OpenSSL's DTLS engine and the layers around it. It is a memory BIO that keeps
// datagram boundaries: OpenSSL's plain memory BIO joins everything written into one byte
// stream, which would merge a whole handshake flight into one oversized datagram. Here each
// write the engine makes is one datagram, handed straight to the send function from OpenSSL's
// own buffer, and each read yields at most the one datagram the transport is processing, read
// from the caller's buffer (no copy into an intermediate buffer either way).
#include <cstdint>
#include <functional>
#include <span>

#include <openssl/bio.h>

namespace platform::rtc::dtls {

struct DatagramPort {
    // The received datagram the engine may read; emptied by the read.
    std::span<const uint8_t> incoming;
    std::function<void(std::span<const uint8_t>)> send;
};

// A new BIO over the port, which must outlive it. Null when OpenSSL cannot allocate.
BIO* make_datagram_bio(DatagramPort* port);

}  // namespace platform::rtc::dtls
