#pragma once
// The local identity of one peer connection: a fresh self-signed ECDSA P-256 certificate. Peers
// authenticate each other by the certificate fingerprints exchanged in the session descriptions,
// not by any chain of trust, so every connection gets a new key and nothing is reused.
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/rtc/dtls/fingerprint.hpp"
#include "platform/rtc/dtls/ossl.hpp"

namespace platform::rtc::dtls {

class Certificate {
  public:
    // The algorithm of the fingerprint the local description advertises.
    static constexpr HashAlgorithm kFingerprintAlgorithm = HashAlgorithm::Sha256;

    // A random 63-bit serial, a short random common name, valid from a day ago (peers whose
    // clocks lag still accept it) for 30 days.
    static tl::expected<std::shared_ptr<const Certificate>, std::string> generate();

    X509* x509() const { return cert_.get(); }
    EVP_PKEY* private_key() const { return key_.get(); }
    // The SHA-256 fingerprint in the SDP form "AB:CD:...".
    const std::string& fingerprint() const { return fingerprint_; }

  private:
    Certificate(EvpPkeyPtr key, X509Ptr cert);

    EvpPkeyPtr key_;
    X509Ptr cert_;
    std::string fingerprint_;
};

}  // namespace platform::rtc::dtls
