#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The canonical JSON text of a message, the exact bytes that are signed: keys
// sorted by UTF-16 code units at every level, no whitespace, a fixed set of
// escapes, numbers in one fixed form. Called by the signing functions and by
// anything that must reproduce a signed text.
namespace zib::protocol {

// Throws std::invalid_argument for a value JSON cannot carry: a text (or key)
// that is not valid UTF-8, a non-finite real, binary data.
std::string canonicalJsonEncode(const nlohmann::json& value);

// A real number in its shortest round-trip decimal form, laid out as the
// phone's JSON writer does: plain notation from 1e-6 up to 1e21, exponent
// notation ("1e+21", "1.5e-7") outside it, and ".0" after an integral value in
// plain notation ("2.0", "-0.0"). Throws std::invalid_argument for NaN and
// the infinities.
std::string formatJsonReal(double value);

} // namespace zib::protocol
