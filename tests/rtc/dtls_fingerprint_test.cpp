// The fingerprints a remote description names and the check of a peer's
// certificate against them, with a certificate whose fingerprints another
// implementation computed.

#include "rtc/gst/dtls_fingerprint.h"
#include "rtc/gst/sdp_media_lines.h"

#include <gtest/gtest.h>

using namespace zib::rtc::gst;

namespace {

constexpr const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBfDCCASOgAwIBAgIULC7720KMIME1kxr32sRTS6qmdOwwCgYIKoZIzj0EAwIw
EzERMA8GA1UEAwwIemliLXRlc3QwIBcNMjYxMjE2MTgyMzA5WhgPMjEyNjExMjIx
ODIzMDlaMBMxETAPBgNVBAMMCHppYi10ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAENEXIYwTgHr3H02i61XtMscTfyi4BcBEOmd+HECQ2YfQpAzea7i94e/Xp
PeGzVknyUsMUX6U2mpmQ6vGa78sR+6NTMFEwHQYDVR0OBBYEFEvn9jQU7BJw2aUp
pJOhV1qBDwfeMB8GA1UdIwQYMBaAFEvn9jQU7BJw2aUppJOhV1qBDwfeMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgXw8vTsN4oMbvwuTj9qUSlhyL
pNjpN86+jGFx1zvvchACIHPNu7pCXt7OiXNGLiHemPkcYZw4V3vCR89VcwOZPJB9
-----END CERTIFICATE-----
)";

// The digests that kCertificate must produce. SHA-256 has 32 bytes and so 32 hex pairs, SHA-1 has
// 20; a value of the wrong length for its hash is one of the rejected cases below.
constexpr const char* kSha256 =
    "77:46:CF:13:EC:6B:E0:6C:D6:EE:C0:74:AE:91:19:BB:23:8D:8C:72:F2:38:9F:A6:CC:B7:56:33:31:14:C5:1D";
constexpr const char* kSha1 = "D5:6E:88:C4:44:85:41:82:F3:11:97:73:26:1E:21:A5:C0:DB:DF:3B";
// The same SHA-256 value with its last byte changed.
constexpr const char* kOtherSha256 =
    "77:46:CF:13:EC:6B:E0:6C:D6:EE:C0:74:AE:91:19:BB:23:8D:8C:72:F2:38:9F:A6:CC:B7:56:33:31:14:C5:1E";

// Attributes before the m= line belong to the session and those after it to the media section, so
// the two arguments choose the level at which a fingerprint is named.
std::string description(const std::string& sessionLines, const std::string& mediaLines) {
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + sessionLines +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" + mediaLines;
}

// The parse result is dereferenced unchecked, so the text must be a description that parses; bad
// fingerprint lines are fine, a broken frame around them is not.
std::vector<DtlsFingerprint> fingerprintsOf(const std::string& sdp) {
    return supportedFingerprints(*parseSdp(sdp));
}

std::string line(const std::string& algorithm, const std::string& value) {
    return "a=fingerprint:" + algorithm + " " + value + "\r\n";
}

TEST(DtlsFingerprintTest, ReadsTheFingerprintsADescriptionNames) {
    struct Case {
        const char* name;
        std::string session;
        std::string media;
        std::vector<std::string> algorithms;
    };
    // The lists are compared in order: the session's sha-1 comes before the media section's
    // sha-256. Hash names come out in lower case, and a line with an unknown hash or a malformed
    // digest is dropped without taking its valid neighbour with it.
    const std::vector<Case> cases = {
        {"media level", "", line("sha-256", kSha256), {"sha-256"}},
        {"session level", line("sha-256", kSha256), "", {"sha-256"}},
        {"both levels, two hashes", line("sha-1", kSha1), line("sha-256", kSha256), {"sha-1", "sha-256"}},
        {"hash name in capitals", "", line("SHA-256", kSha256), {"sha-256"}},
        {"lower-case hex",
         "",
         line("sha-1", "d5:6e:88:c4:44:85:41:82:f3:11:97:73:26:1e:21:a5:c0:db:df:3b"),
         {"sha-1"}},
        {"none", "", "", {}},
        {"unknown hash only", "", line("md5", "D5:6E:88:C4:44:85:41:82:F3:11:97:73:26:1E:21:A5"), {}},
        {"unknown hash beside a known one", "", line("md5", "00:11") + line("sha-256", kSha256), {"sha-256"}},
        {"digest too short for its hash", "", line("sha-256", kSha1), {}},
        {"digest without separators", "", line("sha-1", "D56E88C444854182F3119773261E21A5C0DBDF3B"), {}},
        {"not hex", "", line("sha-1", "ZZ:6E:88:C4:44:85:41:82:F3:11:97:73:26:1E:21:A5:C0:DB:DF:3B"), {}},
        {"no value", "", "a=fingerprint:sha-256\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> algorithms;
        for (const auto& fingerprint : fingerprintsOf(description(c.session, c.media))) {
            algorithms.push_back(fingerprint.algorithm);
        }
        EXPECT_EQ(algorithms, c.algorithms);
    }
}

// Each of the 1000 lines is valid on its own, so it is their number that empties the result. The
// list is not cut to a shorter one, and an empty list matches no certificate.
TEST(DtlsFingerprintTest, ADescriptionFloodedWithFingerprintsNamesNone) {
    std::string lines;
    for (int i = 0; i < 1000; ++i) {
        lines += line("sha-256", kSha256);
    }
    EXPECT_TRUE(fingerprintsOf(description("", lines)).empty());
}

TEST(DtlsFingerprintTest, ACertificateMustMatchEveryHashTheDescriptionNames) {
    struct Case {
        const char* name;
        std::string media;
        bool matches;
    };
    // Values of one hash are alternatives, while different hashes must each be met. With sha-256
    // named twice, one right value is enough; a right sha-1 does not make up for a wrong sha-256.
    // With nothing to compare against, the answer is a mismatch.
    const std::vector<Case> cases = {
        {"its sha-256", line("sha-256", kSha256), true},
        {"its sha-1", line("sha-1", kSha1), true},
        {"its sha-1 and sha-256", line("sha-1", kSha1) + line("sha-256", kSha256), true},
        {"another certificate's sha-256", line("sha-256", kOtherSha256), false},
        {"its sha-1 but another sha-256", line("sha-1", kSha1) + line("sha-256", kOtherSha256), false},
        {"one of two sha-256 values is its own", line("sha-256", kOtherSha256) + line("sha-256", kSha256),
         true},
        {"no usable fingerprint", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mismatch = certificateMismatch(kCertificate, fingerprintsOf(description("", c.media)));
        // The optional holds the reason for a mismatch, so an empty one means that the certificate
        // matches.
        EXPECT_EQ(!mismatch.has_value(), c.matches) << mismatch.value_or("");
    }
}

TEST(DtlsFingerprintTest, AnUnreadableCertificateNeverMatches) {
    // The expected list holds a valid fingerprint, so a mismatch below comes from the certificate
    // text and not from an empty list.
    const auto expected = fingerprintsOf(description("", line("sha-256", kSha256)));
    // In turn: no text, text without PEM markers, a body that is not base64, and a block cut off
    // before its end marker.
    for (const std::string pem :
         {"", "garbage", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
          "-----BEGIN CERTIFICATE-----\nMIIB"}) {
        SCOPED_TRACE(pem);
        EXPECT_TRUE(certificateMismatch(pem, expected).has_value());
    }
}

} // namespace
