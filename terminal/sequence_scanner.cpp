#include "terminal/sequence_scanner.h"

#include <algorithm>
#include <cstring>

namespace zib::terminal {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBell = 0x07;
constexpr char kCancel = 0x18;
constexpr char kSubstitute = 0x1a;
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

} // namespace

void SequenceScanner::startCsi() {
    _csiMarker = 0;
    _csiIgnored = false;
    _csiStarted = false;
    _parameterCount = 0;
    _continued = 0;
    _parameters.fill(0);
}

// Control characters inside a CSI are executed by the library without ending
// it; CAN and SUB cancel it.
bool SequenceScanner::csiByte(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    if (b >= '0' && b <= '9') {
        if (_parameterCount == 0) {
            _parameterCount = 1;
        }
        int& value = _parameters[static_cast<std::size_t>(_parameterCount - 1)];
        value = std::min(value * 10 + (b - '0'), kMaxParameterValue);
    } else if (b == ';' || b == ':') {
        if (_parameterCount == 0) {
            _parameterCount = 1;
        }
        if (b == ':') {
            _continued |= 1u << (_parameterCount - 1);
        }
        if (++_parameterCount > kMaxParameters) {
            _csiIgnored = true;
            _parameterCount = kMaxParameters;
        }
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
            return false;
        }
        const bool modes =
            _csiMarker == '?' && (b == 'h' || b == 'l') && _parameterCount > 0 && _continued == 0;
        return modes || (_csiMarker == 0 && b == 'm');
    } else if (byte == kCancel || byte == kSubstitute) {
        _state = State::ground;
        return false;
    }
    if (b >= 0x20) {
        _csiStarted = true;
    }
    return false;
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
    while (i < size) {
        switch (_state) {
        case State::ground: {
            const void* esc = std::memchr(data + i, kEsc, size - i);
            if (!esc) {
                i = size;
                break;
            }
            sequenceStart = static_cast<std::size_t>(static_cast<const char*>(esc) - data);
            i = sequenceStart + 1;
            _state = State::escape;
            break;
        }
        case State::escape: {
            const char byte = data[i++];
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
            } else if (byte == kEsc) {
                sequenceStart = i - 1;
                _state = State::escape;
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
                sequenceStart = i - 1;
                _state = State::escape;
            } else if (csiByte(byte)) {
                passUpTo(i);
                reportCsi(byte);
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
            if (i == 0) {
                _held = QByteArray(1, kEsc);
            } else {
                segment = sequenceStart = i - 1;
            }
            break;
        }
    }
    if (_state == State::escape || _state == State::oscNumber) {
        // Hold the start of a sequence back: if it turns out to be a command,
        // the library must never see it.
        passUpTo(sequenceStart);
        _held.append(data + sequenceStart, static_cast<qsizetype>(size - sequenceStart));
        segment = size;
    }
    passUpTo(size);
}

} // namespace zib::terminal
