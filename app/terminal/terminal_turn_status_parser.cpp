/*
 * Runs a byte-wise state machine over terminal output and turns the sequences it recognises into
 * running or waiting. add() follows an OSC from introducer to terminator, append() gathers its
 * payload in the fixed buffer, and complete() hands that on to be split at semicolons and judged.
 * The mode, the length and the UTF-8 count are members, so a sequence cut between two add() calls
 * resumes where it stopped. setState() is the one way to the callback and passes on changes only.
 */
#include "app/terminal/terminal_turn_status_parser.h"

#include <charconv>
#include <vector>

namespace zib {

namespace {

constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kBel = 7;
constexpr std::uint8_t kOsc8Bit = 0x9D;
constexpr std::uint8_t kSt8Bit = 0x9C;

// Updates the UTF-8 continuation count and tells whether byte is a C1
// control rather than part of a character.
bool isC1Control(std::uint8_t byte, int& expected) {
    if (byte < 0x80) {
        expected = 0;
        return false;
    }
    if (byte < 0xC0) {
        // In the bytes C3 9D, C3 sets the count to 1 and 9D uses it up, so 9D is text; a lone 9D
        // finds the count at 0 and is a control.
        if (expected > 0) {
            --expected;
            return false;
        }
        return true;
    }
    expected = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    return false;
}

// The parts are views into text and must not outlive it. Empty parts are kept: "9;4;" gives "9",
// "4" and "", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool parseInteger(std::string_view text, int& value) {
    if (text.empty()) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole part must be a number: "5x" stops early and is refused, as is a value too large
    // for an int.
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

bool TerminalTurnStatusParser::append(std::uint8_t byte) {
    // With 64 bytes stored, the next one switches to discarding, so a payload cut short is never
    // parsed.
    if (_length >= kMaxPayload) {
        _length = 0;
        _mode = _ParserMode::discardOsc;
        return false;
    }
    _buffer[_length++] = static_cast<char>(byte);
    return true;
}

void TerminalTurnStatusParser::add(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (_mode == _ParserMode::ground) {
            // Most output is text: pass over it in a tight loop.
            for (; i < size; ++i) {
                const std::uint8_t b = bytes[i];
                if (b < 0x80) {
                    _utf8Expected = 0;
                    if (b == kEsc) {
                        _mode = _ParserMode::escape;
                        break;
                    }
                } else if (isC1Control(b, _utf8Expected) && b == kOsc8Bit) {
                    _length = 0;
                    _mode = _ParserMode::osc;
                    break;
                }
            }
            // The outer loop's ++i steps over the introducer just read; if the inner loop used up
            // the chunk, the outer loop ends as well.
            continue;
        }
        const std::uint8_t b = bytes[i];
        const bool c1 = isC1Control(b, _utf8Expected);
        switch (_mode) {
        case _ParserMode::ground:
            break;
        case _ParserMode::escape:
            if (b == ']') {
                _length = 0;
                _mode = _ParserMode::osc;
            } else if (b != kEsc) {
                _mode = _ParserMode::ground;
            }
            break;
        case _ParserMode::osc:
            if (b == kBel || (b == kSt8Bit && c1)) {
                complete();
            } else if (b == kEsc) {
                _mode = _ParserMode::oscEscape;
            } else {
                append(b);
            }
            break;
        case _ParserMode::oscEscape:
            if (b == '\\') {
                complete();
            } else if (b == kEsc) {
                // The earlier ESC becomes payload, and this one may still begin the terminator.
                append(kEsc);
            } else if (append(kEsc) && append(b)) {
                // That ESC began no terminator, so it is stored now, ahead of this byte. If either
                // append fails, the mode is already discardOsc and must not be set back.
                _mode = _ParserMode::osc;
            }
            break;
        case _ParserMode::discardOsc:
            if (b == kBel || (b == kSt8Bit && c1)) {
                _length = 0;
                _mode = _ParserMode::ground;
            } else if (b == kEsc) {
                _mode = _ParserMode::discardOscEscape;
            }
            break;
        case _ParserMode::discardOscEscape:
            if (b == '\\') {
                _length = 0;
                _mode = _ParserMode::ground;
            } else if (b != kEsc) {
                _mode = _ParserMode::discardOsc;
            }
            break;
        }
    }
}

void TerminalTurnStatusParser::complete() {
    const std::string_view payload(_buffer.data(), _length);
    _length = 0;
    _mode = _ParserMode::ground;
    _parsePayload(payload); // the buffer is not written again before this returns
}

void TerminalTurnStatusParser::_parsePayload(std::string_view payload) {
    const auto parts = split(payload, ';');
    int progress = 0;
    int ignored = 0;
    // "9;4;1;50" gives running and "9;4;0" waiting. "9;4;5" is out of range and falls through to
    // the 133 check, which drops it. A fourth part has to be empty or an integer, but its value is
    // not used.
    if ((parts.size() == 3 || parts.size() == 4) && parts[0] == "9" && parts[1] == "4" &&
        parseInteger(parts[2], progress) && progress >= 0 && progress <= 4 &&
        (parts.size() == 3 || parts[3].empty() || parseInteger(parts[3], ignored))) {
        _progressSeen = true;
        setState(progress == 0 ? TerminalTurnState::waiting : TerminalTurnState::running);
        return;
    }
    if (parts.size() < 2 || parts[0] != "133") {
        return;
    }
    const std::string_view mark = parts[1];
    // After a progress report, A, B and C no longer change the state until D clears the flag.
    // Parts after the mark are not read, so "133;D;0" counts as D.
    if (mark == "D") {
        _progressSeen = false;
        setState(TerminalTurnState::waiting);
    } else if ((mark == "A" || mark == "B") && !_progressSeen) {
        setState(TerminalTurnState::waiting);
    } else if (mark == "C" && !_progressSeen) {
        setState(TerminalTurnState::running);
    }
}

void TerminalTurnStatusParser::setState(TerminalTurnState state) {
    if (state == _state) {
        return;
    }
    // Stored before the call, so a callback that asks state() gets the new value.
    _state = state;
    if (_callback) {
        _callback(state);
    }
}

} // namespace zib
