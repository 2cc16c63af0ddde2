#include "terminal/sequence_scanner.h"

#include <cstring>

namespace zib::terminal {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kCancel = 0x18;
constexpr char kSubstitute = 0x1a;
constexpr int kMaxParameterValue = 99999;

} // namespace

void SequenceScanner::startCsi() {
    _csiPrivate = false;
    _csiIgnored = false;
    _csiStarted = false;
    _parameterCount = 0;
    _parameters.fill(0);
}

// One byte after CSI. Control characters inside a CSI are executed by the
// library without ending it; CAN and SUB cancel it.
void SequenceScanner::csiByte(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    if (b >= '0' && b <= '9') {
        if (_parameterCount == 0) {
            _parameterCount = 1;
        }
        int& value = _parameters[_parameterCount - 1];
        value = std::min(value * 10 + (b - '0'), kMaxParameterValue);
    } else if (b == ';') {
        _parameterCount = _parameterCount == 0 ? 2 : _parameterCount + 1;
        if (_parameterCount > kMaxParameters) {
            _csiIgnored = true;
            _parameterCount = kMaxParameters;
        }
    } else if (b >= 0x3c && b <= 0x3f) {
        // A private marker counts only before the parameters.
        if (_csiStarted) {
            _csiIgnored = true;
        } else {
            _csiPrivate = b == '?';
        }
    } else if (b == ':' || (b >= 0x20 && b <= 0x2f)) {
        _csiIgnored = true; // sub-parameters or intermediates: not a plain mode change
    } else if (b >= 0x40 && b <= 0x7e) {
        _state = State::ground;
        if (_csiPrivate && !_csiIgnored && (b == 'h' || b == 'l') && _parameterCount > 0) {
            _handler.privateModes(b == 'h', _parameters.data(), _parameterCount);
        }
        return;
    } else if (byte == kCancel || byte == kSubstitute) {
        _state = State::ground;
        return;
    }
    if (b >= 0x20) {
        _csiStarted = true;
    }
}

void SequenceScanner::scan(const char* data, std::size_t size) {
    std::size_t segment = 0; // start of the bytes not yet passed through
    std::size_t i = 0;
    const auto passUpTo = [&](std::size_t end) {
        if (end > segment) {
            _handler.passThrough(data + segment, end - segment);
        }
        segment = end;
    };
    while (i < size) {
        switch (_state) {
        case State::ground: {
            const void* esc = std::memchr(data + i, kEsc, size - i);
            if (!esc) {
                i = size;
                break;
            }
            i = static_cast<std::size_t>(static_cast<const char*>(esc) - data) + 1;
            _state = State::escape;
            break;
        }
        case State::escape: {
            const char byte = data[i];
            if (byte == '_') {
                // Everything before the ESC goes on; the command does not.
                if (!_escapeHeld) {
                    passUpTo(i - 1);
                }
                _escapeHeld = false;
                _command.clear();
                _commandOverflow = false;
                _state = State::command;
                segment = ++i;
                break;
            }
            if (_escapeHeld) {
                _handler.passThrough(&kEsc, 1);
                _escapeHeld = false;
            }
            ++i;
            if (byte == '[') {
                startCsi();
                _state = State::csi;
            } else if (byte == 'c') {
                _handler.fullReset();
                _state = State::ground;
            } else if (byte != kEsc) {
                _state = State::ground;
            }
            break;
        }
        case State::csi:
            if (data[i] == kEsc) {
                _state = State::escape;
            } else {
                csiByte(data[i]);
            }
            ++i;
            break;
        case State::command: {
            const void* esc = std::memchr(data + i, kEsc, size - i);
            const std::size_t end =
                esc ? static_cast<std::size_t>(static_cast<const char*>(esc) - data) : size;
            if (!_commandOverflow) {
                if (_command.size() + static_cast<qsizetype>(end - i) > kMaxCommandBytes) {
                    _commandOverflow = true;
                    _command.clear();
                } else {
                    _command.append(data + i, static_cast<qsizetype>(end - i));
                }
            }
            i = esc ? end + 1 : size;
            segment = i;
            if (esc) {
                _state = State::commandEscape;
            }
            break;
        }
        case State::commandEscape:
            if (data[i] == '\\') {
                segment = ++i;
                _state = State::ground;
                if (!_commandOverflow) {
                    _handler.applicationCommand(_command);
                }
                _command.clear();
                break;
            }
            // Any other byte abandons the command; its ESC starts a new sequence.
            _command.clear();
            _state = State::escape;
            if (i == 0) {
                _escapeHeld = true;
            } else {
                segment = i - 1;
            }
            break;
        }
    }
    if (_state == State::escape && segment < size && data[size - 1] == kEsc && !_escapeHeld) {
        // Hold a final ESC back: if an application command follows, the
        // library must never see it.
        passUpTo(size - 1);
        segment = size;
        _escapeHeld = true;
    } else if (_state == State::command || _state == State::commandEscape) {
        segment = std::max(segment, size);
    }
    passUpTo(size);
}

} // namespace zib::terminal
