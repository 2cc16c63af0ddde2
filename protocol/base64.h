#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib::protocol {

using Bytes = std::vector<std::uint8_t>;

// RFC 4648 base64, standard alphabet, with padding.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Strict decoding of base64Encode's form: standard alphabet, padding required,
// no whitespace. Anything else (including the URL-safe alphabet) is none.
std::optional<Bytes> base64Decode(std::string_view text);

} // namespace zib::protocol
