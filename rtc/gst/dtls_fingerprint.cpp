/*
 * Gathers certificate fingerprints from an SDP description and checks a peer's PEM certificate
 * against them. Session attributes and then those of the media sections go into one list, with
 * unknown hashes and malformed values dropped on the way. The check decodes the PEM to DER, hashes
 * it with the algorithms in kHashes and returns the first mismatch as text. An empty list makes
 * the check fail, so a description with no usable fingerprint, or too many, can never match.
 */
#include "rtc/gst/dtls_fingerprint.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace zib::rtc::gst {
namespace {

// One supported hash. The name is lower case because it is compared exactly with the lowered name
// from the description, and digestBytes fixes the length a digest must have.
struct HashAlgorithm {
    std::string_view name;
    QCryptographicHash::Algorithm algorithm;
    std::size_t digestBytes;
};

constexpr std::array<HashAlgorithm, 5> kHashes{{
    {"sha-1", QCryptographicHash::Sha1, 20},
    {"sha-224", QCryptographicHash::Sha224, 28},
    {"sha-256", QCryptographicHash::Sha256, 32},
    {"sha-384", QCryptographicHash::Sha384, 48},
    {"sha-512", QCryptographicHash::Sha512, 64},
}};

// A description is at most a few kilobytes; one that names more fingerprints
// than this is not a browser's and is refused as a whole by naming none.
constexpr std::size_t kMaxFingerprints = 16;

// Returns a pointer into the static table, valid for the whole run, or null for an unknown name.
// The name must already be in lower case.
const HashAlgorithm* hashNamed(std::string_view name) {
    const auto found = std::find_if(kHashes.begin(), kHashes.end(),
                                    [&](const HashAlgorithm& hash) { return hash.name == name; });
    return found != kHashes.end() ? &*found : nullptr;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Accepts both letter cases and returns -1 for anything that is not a hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "AB:CD:..." with exactly digestBytes pairs of hex digits.
std::optional<std::vector<unsigned char>> parseDigest(std::string_view text, std::size_t digestBytes) {
    // Two digits per byte plus a colon between bytes: 32 bytes need 32 * 3 - 1 = 95 characters.
    // This check also keeps the reads in the loop in range, as the last pair starts at 93 and ends
    // at 94.
    if (text.size() != digestBytes * 3 - 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> digest;
    digest.reserve(digestBytes);
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        // The last pair has no colon after it, hence the bounds test before looking at the
        // separator.
        if (high < 0 || low < 0 || (i + 2 < text.size() && text[i + 2] != ':')) {
            return std::nullopt;
        }
        // "AB" gives 10 * 16 + 11 = 171.
        digest.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return digest;
}

std::optional<DtlsFingerprint> parseFingerprint(std::string_view value) {
    // The value splits at the first space. A second space would become part of the digest text and
    // make its length wrong, so such a value is refused.
    const auto space = value.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string algorithm = lowerCase(value.substr(0, space));
    const HashAlgorithm* hash = hashNamed(algorithm);
    if (hash == nullptr) {
        return std::nullopt;
    }
    auto digest = parseDigest(value.substr(space + 1), hash->digestBytes);
    if (!digest) {
        return std::nullopt;
    }
    return DtlsFingerprint{algorithm, std::move(*digest)};
}

// Session and media attributes are read through different GStreamer calls, so the caller passes
// the accessor. The list and the flag are shared between calls, which makes the limit count for
// the whole description and not per section.
template <typename AttributeAt>
void collect(unsigned count, AttributeAt attributeAt, std::vector<DtlsFingerprint>& into, bool& tooMany) {
    for (unsigned i = 0; i < count; ++i) {
        const GstSDPAttribute* attribute = attributeAt(i);
        if (attribute == nullptr || attribute->key == nullptr || attribute->value == nullptr ||
            std::string_view(attribute->key) != "fingerprint") {
            continue;
        }
        if (auto fingerprint = parseFingerprint(attribute->value)) {
            // Sixteen usable fingerprints are still accepted; the seventeenth sets the flag and
            // ends the scan. Skipped attributes do not count, repeated ones do.
            if (into.size() == kMaxFingerprints) {
                tooMany = true;
                return;
            }
            into.push_back(std::move(*fingerprint));
        }
    }
}

// The DER bytes of the first certificate of a PEM text, or empty.
QByteArray derOfPem(const std::string& pem) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const auto begin = pem.find(kBegin);
    if (begin == std::string::npos) {
        return {};
    }
    const auto bodyStart = begin + kBegin.size();
    const auto end = pem.find(kEnd, bodyStart);
    if (end == std::string::npos) {
        return {};
    }
    // Wraps the text without copying it, so body must not outlive pem.
    const QByteArray body =
        QByteArray::fromRawData(pem.data() + bodyStart, static_cast<qsizetype>(end - bodyStart));
    // PEM breaks its base64 into lines, and strict decoding rejects whitespace. simplified() turns
    // line breaks into single spaces, which are then removed. A decoding error gives an empty
    // array, which the caller reports as an unreadable certificate.
    auto decoded = QByteArray::fromBase64Encoding(body.simplified().replace(' ', QByteArray()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

} // namespace

std::vector<DtlsFingerprint> supportedFingerprints(const GstSDPMessage& sdp) {
    std::vector<DtlsFingerprint> fingerprints;
    bool tooMany = false;
    collect(
        gst_sdp_message_attributes_len(&sdp),
        [&](unsigned i) { return gst_sdp_message_get_attribute(&sdp, i); }, fingerprints, tooMany);
    for (unsigned m = 0; m < gst_sdp_message_medias_len(&sdp) && !tooMany; ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
        collect(
            gst_sdp_media_attributes_len(media),
            [&](unsigned i) { return gst_sdp_media_get_attribute(media, i); }, fingerprints, tooMany);
    }
    // Clears the sixteen already gathered as well, so an oversized description is not judged by
    // its first entries.
    if (tooMany) {
        return {};
    }
    return fingerprints;
}

std::optional<std::string> certificateMismatch(const std::string& pem,
                                               const std::vector<DtlsFingerprint>& expected) {
    if (expected.empty()) {
        return "the remote description names no usable certificate fingerprint";
    }
    const QByteArray der = derOfPem(pem);
    if (der.isEmpty()) {
        return "the peer presented no readable certificate";
    }
    // Within one hash a single match is enough, but each hash that is named needs one. With two
    // sha-256 entries and one sha-1, the certificate must match the sha-1 and either sha-256.
    for (const HashAlgorithm& hash : kHashes) {
        bool named = false;
        bool matched = false;
        const QByteArray digest = QCryptographicHash::hash(der, hash.algorithm);
        for (const auto& fingerprint : expected) {
            if (fingerprint.algorithm != hash.name) {
                continue;
            }
            named = true;
            // Sizes are compared first because std::equal reads as many digest bytes as the
            // fingerprint has.
            matched = matched || (static_cast<std::size_t>(digest.size()) == fingerprint.digest.size() &&
                                  std::equal(fingerprint.digest.begin(), fingerprint.digest.end(),
                                             reinterpret_cast<const unsigned char*>(digest.constData())));
        }
        if (named && !matched) {
            return "the peer's certificate does not match the " + std::string(hash.name) +
                   " fingerprint of the remote description";
        }
    }
    return std::nullopt;
}

} // namespace zib::rtc::gst
