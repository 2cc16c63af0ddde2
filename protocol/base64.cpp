/*
 * Converts between bytes and base64 text with libsodium, sizing each buffer for the longest result
 * and then trimming it.
 */
#include "protocol/base64.h"

#include <sodium.h>

namespace zib::protocol {

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the encoder's terminating NUL
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium reports success even if it stopped early, so text left
    // over must be refused by comparing that pointer.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

} // namespace zib::protocol
