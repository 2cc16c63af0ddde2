// Command-line face of the protocol library for the interoperability test,
// which drives it from an independent Ed25519 and JSON implementation. One
// request per line on standard input, one answer per line on standard output:
//
//   sign SEED_HEX   JSON text          -> {"payload", "sig", "publicKey"}
//   verify          {"payloadBase64", "publicKey", "sig"} -> true | false
//   real            16 hex digits (the bits of a double)  -> its JSON form

#include "protocol/canonical_json.h"
#include "protocol/crypto.h"

#include <cstring>
#include <iostream>
#include <string>

using namespace zib::protocol;
using nlohmann::json;

namespace {

Bytes fromHex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string answer(const std::string& command, const KeyPair& keyPair, const std::string& line) {
    if (command == "sign") {
        const SignedText signedText = signPayload(keyPair, json::parse(line));
        return json{{"payload", signedText.payload},
                    {"sig", signedText.signature},
                    {"publicKey", base64Encode(extractPublicKeyBytes(keyPair))}}
            .dump();
    }
    if (command == "verify") {
        const json request = json::parse(line);
        const Bytes payload = base64Decode(request.at("payloadBase64").get<std::string>()).value();
        const std::string text(payload.begin(), payload.end());
        return verifySignature(text, request.at("publicKey").get<std::string>(),
                               request.at("sig").get<std::string>())
                   ? "true"
                   : "false";
    }
    const std::uint64_t bits = std::stoull(line, nullptr, 16);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return formatJsonReal(value);
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command != "sign" && command != "verify" && command != "real") {
        std::cerr << "usage: protocol_interop_tool sign SEED_HEX | verify | real\n";
        return 2;
    }
    const KeyPair keyPair = generateKeyPair(command == "sign" && argc > 2 ? fromHex(argv[2]) : Bytes{});
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << answer(command, keyPair, line) << '\n';
    }
    return 0;
}
