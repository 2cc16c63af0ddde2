// Signature verification throughput: verifySignature (base64 key and
// signature texts, as they arrive in envelopes) against libsodium's own
// crypto_sign_verify_detached on the same payloads with already decoded
// bytes, measured in the same run. The ratio shows what our wrapper costs.

#include "protocol/crypto.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sodium.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace zib::protocol;

constexpr int kPayloads = 256;
constexpr int kRounds = 40;

struct Sample {
    std::string payload;
    std::string signatureBase64;
    Bytes signature;
};

std::vector<Sample> makeSamples(const KeyPair& keyPair) {
    std::vector<Sample> samples;
    for (int i = 0; i < kPayloads; ++i) {
        const nlohmann::json message = {
            {"type", "webrtc_ice_candidate"},
            {"from", "host-5f0c2a"},
            {"to", "phone-" + std::to_string(i)},
            {"data",
             {{"candidate", "candidate:" + std::to_string(i) + " 1 udp 2122260223 10.77.0.1 5" +
                                std::to_string(1000 + i) + " typ host generation 0 ufrag Zk9x network-id 1"},
              {"sdpMid", "0"},
              {"sdpMLineIndex", 0}}},
        };
        SignedText signedText = signPayload(keyPair, message);
        samples.push_back({signedText.payload, signedText.signature, *base64Decode(signedText.signature)});
    }
    return samples;
}

// Seconds verify takes for every sample once; exits if one fails.
template <typename Verify>
double timeBatch(const std::vector<Sample>& samples, Verify verify) {
    int accepted = 0;
    const auto start = Clock::now();
    for (const Sample& sample : samples) {
        accepted += verify(sample) ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (accepted != static_cast<int>(samples.size())) {
        std::fprintf(stderr, "a signature did not verify\n");
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : kRounds;
    const KeyPair keyPair = generateKeyPair();
    const std::string publicKeyBase64 = base64Encode(extractPublicKeyBytes(keyPair));
    const std::vector<Sample> samples = makeSamples(keyPair);

    // Batches of the two alternate, and each keeps its fastest batch, so that
    // other load on the machine and frequency changes hit both alike.
    double ours = 1e9;
    double sodium = 1e9;
    for (int round = 0; round < rounds; ++round) {
        ours = std::min(ours, timeBatch(samples, [&](const Sample& s) {
                            return verifySignature(s.payload, publicKeyBase64, s.signatureBase64);
                        }));
        sodium = std::min(sodium, timeBatch(samples, [&](const Sample& s) {
                              return crypto_sign_verify_detached(
                                         s.signature.data(),
                                         reinterpret_cast<const unsigned char*>(s.payload.data()),
                                         s.payload.size(), keyPair.publicKey.data()) == 0;
                          }));
    }
    const double oursRate = kPayloads / ours;
    const double sodiumRate = kPayloads / sodium;
    std::printf("verifySignature:             %.0f signatures/s (base64 key and signature, %d payloads of "
                "%zu bytes)\n",
                oursRate, kPayloads, samples.front().payload.size());
    std::printf("crypto_sign_verify_detached: %.0f signatures/s (decoded key and signature)\n", sodiumRate);
    std::printf("ratio verifySignature/libsodium: %.3f\n", oursRate / sodiumRate);
    return 0;
}
