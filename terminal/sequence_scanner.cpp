#include "terminal/sequence_scanner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zib::terminal {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBell = 0x07;
constexpr char kCancel = 0x18;
constexpr char kSubstitute = 0x1a;
constexpr char kReplacement[] = "\xef\xbf\xbd"; // U+FFFD in UTF-8
constexpr int kMaxParameterValue = 99999;

// The first byte at or after from that ends a command's payload: ESC, and
// for a hyperlink BEL as well; size when there is none.
std::size_t payloadEnd(const char* data, std::size_t from, std::size_t size, bool bellEnds) {
    const void* esc = std::memchr(data + from, kEsc, size - from);
    std::size_t end = esc ? static_cast<std::size_t>(static_cast<const char*>(esc) - data) : size;
    if (bellEnds) {
        const void* bell = std::memchr(data + from, kBell, end - from);
        end = bell ? static_cast<std::size_t>(static_cast<const char*>(bell) - data) : end;
    }
    return end;
}

// The first byte at or after from that is ESC or not ASCII; size when there
// is none. Eight bytes at a time: most output is plain ASCII text.
std::size_t plainTextEnd(const char* data, std::size_t from, std::size_t size) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    constexpr std::uint64_t kEscs = kOnes * kEsc;
    std::size_t i = from;
    for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        const std::uint64_t escs = word ^ kEscs; // a zero byte where ESC was
        if (((escs - kOnes) & ~escs & kHighBits) != 0 || (word & kHighBits) != 0) {
            break;
        }
    }
    while (i < size && data[i] != kEsc && static_cast<unsigned char>(data[i]) < 0x80) {
        ++i;
    }
    return i;
}

} // namespace

void SequenceScanner::startCsi() {
    _csiMarker = 0;
    _csiIgnored = false;
    _csiStarted = false;
    _parameterCount = 0;
    _significantDigits = 0;
    _continued = 0;
    _parameters.fill(0);
}

// Control characters inside a CSI are executed by the library without ending
// it; CAN and SUB cancel it.
SequenceScanner::CsiStep SequenceScanner::csiByte(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    if (b >= 0x80) {
        return CsiStep::cancel; // the library could read a C1 control into it
    }
    if (b >= '0' && b <= '9') {
        if (_parameterCount == 0) {
            _parameterCount = 1;
        }
        int& value = _parameters[static_cast<std::size_t>(_parameterCount - 1)];
        if ((value > 0 || b != '0') && ++_significantDigits > kMaxParameterDigits) {
            return CsiStep::cancel;
        }
        value = std::min(value * 10 + (b - '0'), kMaxParameterValue);
    } else if (b == ';' || b == ':') {
        if (_parameterCount == 0) {
            _parameterCount = 1;
        }
        if (_parameterCount == kMaxParameters) {
            return CsiStep::cancel;
        }
        if (b == ':') {
            _continued |= 1u << (_parameterCount - 1);
        }
        ++_parameterCount;
        _significantDigits = 0;
    } else if (b >= 0x3c && b <= 0x3f) {
        // A private marker counts only before the parameters.
        if (_csiStarted) {
            _csiIgnored = true;
        } else {
            _csiMarker = byte;
        }
    } else if (b >= 0x20 && b <= 0x2f) {
        _csiIgnored = true; // intermediates: neither a mode change nor a rendition
    } else if (b >= 0x40 && b <= 0x7e) {
        _state = State::ground;
        if (_csiIgnored) {
            return CsiStep::more;
        }
        const bool modes =
            _csiMarker == '?' && (b == 'h' || b == 'l') && _parameterCount > 0 && _continued == 0;
        return modes || (_csiMarker == 0 && (b == 'm' || b == 'b')) ? CsiStep::report : CsiStep::more;
    } else if (byte == kCancel || byte == kSubstitute) {
        _state = State::ground;
        return CsiStep::more;
    }
    if (b >= 0x20) {
        _csiStarted = true;
    }
    return CsiStep::more;
}

void SequenceScanner::reportCsi(char final) {
    if (final == 'm') {
        _handler.graphicRendition(_parameters.data(), _parameterCount, _continued);
    } else {
        _handler.privateModes(final == 'h', _parameters.data(), _parameterCount);
    }
}

void SequenceScanner::startCommand(Command kind) {
    _command = kind;
    _payload.clear();
    _payloadOverflow = false;
    _state = State::command;
}

void SequenceScanner::finishCommand() {
    _state = State::ground;
    if (_command == Command::hyperlink) {
        // One too long ends the current link rather than leave it running on.
        _handler.hyperlink(_payloadOverflow ? QByteArray() : _payload);
    } else if (!_payloadOverflow) {
        _handler.applicationCommand(_payload);
    }
    _payload.clear();
}

void SequenceScanner::releaseHeld() {
    if (!_held.isEmpty()) {
        _handler.passThrough(_held.constData(), static_cast<std::size_t>(_held.size()));
        _held.clear();
    }
}

bool SequenceScanner::startUtf8(unsigned char lead) {
    _utf8Low = 0x80;
    _utf8High = 0xbf;
    _utf8MayBeC1 = lead == 0xc2;
    if (lead >= 0xc2 && lead <= 0xdf) {
        _utf8Needed = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        _utf8Needed = 2;
        _utf8Low = lead == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
        _utf8High = lead == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        _utf8Needed = 3;
        _utf8Low = lead == 0xf0 ? 0x90 : 0x80;
        _utf8High = lead == 0xf4 ? 0x8f : 0xbf; // nothing above U+10FFFF
    } else {
        return false;
    }
    return true;
}

void SequenceScanner::scan(const char* data, std::size_t size) {
    std::size_t segment = 0; // start of the bytes not yet passed through or dropped
    // Where the sequence being read began; 0 when it began in an earlier
    // chunk (its start is then in _held).
    std::size_t sequenceStart = 0;
    std::size_t i = 0;
    const auto passUpTo = [&](std::size_t end) {
        if (end > segment) {
            _handler.passThrough(data + segment, end - segment);
            segment = end;
        }
    };
    // The sequence being read is the scanner's own: what came before it goes
    // on, the sequence does not, and passing resumes at resumeAt.
    const auto takeSequence = [&](std::size_t resumeAt) {
        _held.clear();
        passUpTo(sequenceStart);
        segment = resumeAt;
    };
    // Ends the CSI being read in the library before the byte at end: its
    // start may have gone on already, with this chunk or an earlier one.
    const auto cancelCsiBefore = [&](std::size_t end) {
        passUpTo(end);
        _handler.passThrough(&kCancel, 1);
    };
    while (i < size) {
        switch (_state) {
        case State::ground: {
            i = plainTextEnd(data, i, size);
            if (i == size) {
                break;
            }
            sequenceStart = i;
            if (data[i++] == kEsc) {
                _state = State::escape;
                _escapeIntermediates = false;
            } else if (startUtf8(static_cast<unsigned char>(data[i - 1]))) {
                _state = State::utf8;
            } else {
                takeSequence(i);
                _handler.passThrough(kReplacement, sizeof kReplacement - 1);
            }
            break;
        }
        case State::utf8: {
            const auto b = static_cast<unsigned char>(data[i]);
            if (b < _utf8Low || b > _utf8High) {
                // Broken off: one replacement, and this byte is read anew.
                _state = State::ground;
                takeSequence(i);
                _handler.passThrough(kReplacement, sizeof kReplacement - 1);
                break;
            }
            ++i;
            _utf8Low = 0x80;
            _utf8High = 0xbf;
            if (--_utf8Needed > 0) {
                break;
            }
            _state = State::ground;
            if (_utf8MayBeC1 && b <= 0x9f) {
                takeSequence(i); // a C1 control: it goes nowhere
            } else {
                releaseHeld();
            }
            break;
        }
        case State::escape: {
            const char byte = data[i++];
            if (byte == kEsc) {
                // The second ESC starts over; the first one, held back or
                // not, means nothing and goes.
                takeSequence(i - 1);
                sequenceStart = i - 1;
                _escapeIntermediates = false;
                break;
            }
            if (static_cast<unsigned char>(byte) < 0x20 && byte != kCancel && byte != kSubstitute) {
                // The library would act on the control and read the sequence
                // on, which inside a string (a title, say) made it read past
                // its input; no program means this, so both go.
                takeSequence(i);
                _state = State::ground;
                break;
            }
            if (static_cast<unsigned char>(byte) >= 0x80) {
                // Not a sequence: the ESC goes, and the byte is read again as text.
                takeSequence(--i);
                _state = State::ground;
                break;
            }
            const auto b = static_cast<unsigned char>(byte);
            if (b >= 0x20 && b <= 0x2f) {
                _escapeIntermediates = true; // the sequence goes on to its final byte
                break;
            }
            if (_escapeIntermediates) {
                _state = State::ground;
                if (b >= 0x30 && b <= 0x7e && std::strchr("[]_PX^", byte) == nullptr) {
                    releaseHeld(); // a complete sequence, such as a designation
                } else {
                    // Unfinished, or the library would start a CSI or a
                    // string here, unseen by this scanner: the ESC and its
                    // intermediates go, and the byte is read again.
                    takeSequence(--i);
                }
                break;
            }
            if (byte == '_') {
                startCommand(Command::application);
                takeSequence(i);
                break;
            }
            if (byte == ']') {
                _oscEight = false;
                _state = State::oscNumber;
                break;
            }
            releaseHeld();
            _state = State::ground;
            if (byte == '[') {
                startCsi();
                _state = State::csi;
            } else if (byte == 'c') {
                passUpTo(i);
                _handler.fullReset();
            } else if (byte == '7' || byte == '8') {
                passUpTo(i);
                _handler.cursorSaved(byte == '8');
            }
            break;
        }
        case State::oscNumber: {
            const char byte = data[i];
            if (!_oscEight && byte == '8') {
                _oscEight = true;
                ++i;
            } else if (_oscEight && byte == ';') {
                startCommand(Command::hyperlink);
                takeSequence(++i);
            } else {
                // Another OSC: the library reads it; this byte is read again.
                releaseHeld();
                _state = State::ground;
            }
            break;
        }
        case State::csi: {
            const char byte = data[i++];
            if (byte == kEsc) {
                // The library ends the CSI here too, but this ESC may go
                // unseen by it (see above): CAN ends the CSI first, so that
                // the library never reads on in it.
                cancelCsiBefore(i - 1);
                sequenceStart = i - 1;
                _state = State::escape;
                _escapeIntermediates = false;
                break;
            }
            const CsiStep step = csiByte(byte);
            if (step == CsiStep::more) {
                break;
            }
            if (step == CsiStep::cancel) {
                // The rest of it is dropped.
                cancelCsiBefore(i - 1);
                segment = i;
                _state = State::csiDropped;
            } else if (byte != 'b') {
                passUpTo(i);
                reportCsi(byte);
            } else {
                // CAN in place of its final byte ends it unperformed, and
                // the handler repeats the character instead.
                cancelCsiBefore(i - 1);
                segment = i;
                _handler.repeatLastCharacter(std::max(_parameters[0], 1));
            }
            break;
        }
        case State::csiDropped: {
            const char byte = data[i];
            const auto b = static_cast<unsigned char>(byte);
            if (byte == kEsc) {
                segment = sequenceStart = i++;
                _state = State::escape;
                _escapeIntermediates = false;
                break;
            }
            ++i;
            if (b < 0x20 && byte != kCancel && byte != kSubstitute) {
                // Control characters still act, as inside any sequence.
                segment = i - 1;
                passUpTo(i);
                break;
            }
            segment = i;
            if (byte == kCancel || byte == kSubstitute || (b >= 0x40 && b <= 0x7e)) {
                _state = State::ground;
            }
            break;
        }
        case State::command: {
            const std::size_t end = payloadEnd(data, i, size, _command == Command::hyperlink);
            const qsizetype limit = _command == Command::hyperlink ? kMaxHyperlinkBytes : kMaxCommandBytes;
            if (!_payloadOverflow) {
                if (_payload.size() + static_cast<qsizetype>(end - i) > limit) {
                    _payloadOverflow = true;
                    _payload.clear();
                } else {
                    _payload.append(data + i, static_cast<qsizetype>(end - i));
                }
            }
            i = std::min(end + 1, size);
            segment = i;
            if (end == size) {
                break;
            }
            if (data[end] == kEsc) {
                _state = State::commandEscape;
            } else {
                finishCommand();
            }
            break;
        }
        case State::commandEscape:
            if (data[i] == '\\') {
                segment = ++i;
                finishCommand();
                break;
            }
            // Any other byte abandons the command; its ESC starts a new sequence.
            _payload.clear();
            _state = State::escape;
            _escapeIntermediates = false;
            if (i == 0) {
                _held = QByteArray(1, kEsc);
            } else {
                segment = sequenceStart = i - 1;
            }
            break;
        }
    }
    if (_state == State::escape || _state == State::oscNumber || _state == State::utf8) {
        // Hold the start of a sequence back: if it turns out to be a command,
        // the library must never see it.
        passUpTo(sequenceStart);
        _held.append(data + sequenceStart, static_cast<qsizetype>(size - sequenceStart));
        segment = size;
    }
    passUpTo(size);
}

} // namespace zib::terminal
