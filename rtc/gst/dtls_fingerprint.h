#pragma once

#include <gst/sdp/sdp.h>
#include <optional>
#include <string>
#include <vector>

// The certificate fingerprints a session description names ("a=fingerprint:
// sha-256 AB:CD:..." at session or media level) and the check of a peer's DTLS
// certificate against them. A remote description must name at least one
// fingerprint with a hash we support; the certificate the peer presents in the
// handshake must then match, for every supported hash the description names,
// one of its fingerprints of that hash. Used by PeerCertificateCheck.
namespace zib::rtc::gst {

struct DtlsFingerprint {
    std::string algorithm; // lower case: "sha-1", "sha-224", "sha-256", "sha-384" or "sha-512"
    std::vector<unsigned char> digest;
};

// The fingerprints with a supported hash and a well-formed value; others are
// left out (an unknown hash is not an error as long as one known remains).
std::vector<DtlsFingerprint> supportedFingerprints(const GstSDPMessage& sdp);

// Empty when the PEM certificate matches; otherwise why not, for the log.
std::optional<std::string> certificateMismatch(const std::string& pem,
                                               const std::vector<DtlsFingerprint>& expected);

} // namespace zib::rtc::gst
