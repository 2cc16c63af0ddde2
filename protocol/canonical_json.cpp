/*
 * Builds the text in one recursive walk: canonicalJsonEncode passes an empty string to write,
 * which appends each value by its type and comes back to itself through writeObject and
 * writeArray. Keys and strings pass requireUtf8 before they are sorted or written, because
 * utf16Less decodes without checking. A value without a text form throws, and the partly built
 * text is dropped.
 */
#include "protocol/canonical_json.h"

#include "protocol/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace zib::protocol {

namespace {

using Json = nlohmann::json;
using Entry = std::pair<const std::string, Json>;

// The largest decimal exponent that is still written in plain notation.
constexpr int kMaxPlainExponent = 21;
// The smallest decimal exponent that is still written in plain notation (1e-6).
constexpr int kMinPlainExponent = -6;

// Orders code points as their UTF-16 code units order them: characters outside
// the basic plane begin with a surrogate (U+D800..U+DBFF), so they sort after
// U+D7FF but before U+E000..U+FFFF.
char32_t utf16SortKey(char32_t codePoint) {
    // The shift lifts U+E000..U+FFFF above U+10FFFF. U+FF5E becomes 0x11FF5E and so sorts after
    // U+1F600, whose first code unit is 0xD83D.
    constexpr char32_t kAboveAllCodePoints = 0x110000;
    return codePoint >= 0xE000 && codePoint <= 0xFFFF ? codePoint + kAboveAllCodePoints : codePoint;
}

// Compares two valid UTF-8 texts by their UTF-16 code units. Equal bytes are
// equal code units, so only the character holding the first differing byte
// decides.
bool utf16Less(std::string_view a, std::string_view b) {
    const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    std::size_t i = mismatch.first - a.begin();
    // One text is the start of the other, so the shorter comes first. Equal texts give false, as
    // std::sort requires.
    if (i == a.size() || i == b.size()) {
        return a.size() < b.size();
    }
    // Goes back to the first byte of the character: é (C3 A9) and è (C3 A8) differ at their second
    // byte but must be decoded from C3. All earlier bytes are equal, so the same index starts the
    // character in both texts.
    while (i > 0 && utf8::isContinuationByte(static_cast<unsigned char>(a[i]))) {
        --i;
    }
    std::size_t posA = i;
    std::size_t posB = i;
    return utf16SortKey(*utf8::decodeNext(a, posA)) < utf16SortKey(*utf8::decodeNext(b, posB));
}

void requireUtf8(const std::string& text) {
    if (!utf8::isValid(text)) {
        throw std::invalid_argument("JSON text is not valid UTF-8");
    }
}

void writeString(const std::string& text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void write(const Json& value, std::string& out);

void writeObject(const Json& value, std::string& out) {
    // The JSON object holds its keys in byte order, which differs from UTF-16 order once
    // characters outside the basic plane occur. Sorting pointers avoids copying the values.
    std::vector<const Entry*> entries;
    entries.reserve(value.size());
    for (const auto& entry : value.get_ref<const Json::object_t&>()) {
        requireUtf8(entry.first);
        entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return utf16Less(a->first, b->first); });
    out += '{';
    for (const Entry* entry : entries) {
        if (entry != entries.front()) {
            out += ',';
        }
        writeString(entry->first, out);
        out += ':';
        write(entry->second, out);
    }
    out += '}';
}

void writeArray(const Json& value, std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
        if (!first) {
            out += ',';
        }
        first = false;
        write(element, out);
    }
    out += ']';
}

void write(const Json& value, std::string& out) {
    switch (value.type()) {
    case Json::value_t::object:
        writeObject(value, out);
        break;
    case Json::value_t::array:
        writeArray(value, out);
        break;
    case Json::value_t::string:
        requireUtf8(value.get_ref<const std::string&>());
        writeString(value.get_ref<const std::string&>(), out);
        break;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::null:
        out += "null";
        break;
    // Integers get no decimal point, so the integer 2 is written "2" and the real 2.0 is written
    // "2.0".
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
        out += formatJsonReal(value.get<double>());
        break;
    case Json::value_t::binary:
    case Json::value_t::discarded:
        throw std::invalid_argument("JSON value has no text form");
    }
}

} // namespace

std::string formatJsonReal(double value) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument("JSON has no form for a non-finite number");
    }
    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    std::array<char, 64> buffer{};
    // to_chars writes no terminating NUL; the zero-filled buffer supplies the one atoi needs
    // below.
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), result.ptr - buffer.data());
    const bool negative = scientific.front() == '-';
    const std::size_t ePos = scientific.find('e');
    std::string digits;
    // Collects the digits without sign or point: "-1.5e+03" leaves "15", with n = 4 and k = 2.
    for (const char c : scientific.substr(negative ? 1 : 0, ePos - (negative ? 1 : 0))) {
        if (c != '.') {
            digits += c;
        }
    }
    // value = 0.digits x 10^n
    const int n = std::atoi(scientific.data() + ePos + 1) + 1;
    const int k = static_cast<int>(digits.size());

    std::string out = negative ? "-" : "";
    // All digits lie before the point: 1500 has digits "15" and n = 4, so two zeros are added,
    // giving "1500.0". Zero has the single digit 0 and n = 1, giving "0.0".
    if (k <= n && n <= kMaxPlainExponent) {
        out += digits + std::string(n - k, '0') + ".0";
    } else if (0 < n && n <= kMaxPlainExponent) {
        // The point falls among the digits: 12.5 has "125" and n = 2.
        out += digits.substr(0, n) + "." + digits.substr(n);
    } else if (kMinPlainExponent < n && n <= 0) {
        // 0.00015 has "15" and n = -3, so three zeros follow the point. 1e-6 has n = -5 and is the
        // last power of ten written this way.
        out += "0." + std::string(-n, '0') + digits;
    } else {
        // One digit stands before the point, so the exponent is n - 1: 1e21 has n = 22 and gives
        // "1e+21", and 1.5e-7 has n = -6 and gives "1.5e-7".
        out += digits.substr(0, 1);
        if (k > 1) {
            out += "." + digits.substr(1);
        }
        out += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
    }
    return out;
}

std::string canonicalJsonEncode(const nlohmann::json& value) {
    std::string out;
    write(value, out);
    return out;
}

} // namespace zib::protocol
