#include "terminal/terminal_engine.h"

#include "protocol/terminal_mouse_state.h"
#include "terminal/terminal_size.h"

#include <QStringList>
#include <algorithm>
#include <vterm.h>

namespace zib::terminal {

namespace {

constexpr QLatin1StringView kDirectoryOsc{"7;"};

PngDecoder& installedDecoder() {
    static PngDecoder decoder;
    return decoder;
}

bool isOneOf(const auto& list, int mode) {
    return std::find(list.begin(), list.end(), mode) != list.end();
}

VTermKey vtermKey(TerminalKey key) {
    switch (key) {
    case TerminalKey::enter:
        return VTERM_KEY_ENTER;
    case TerminalKey::tab:
        return VTERM_KEY_TAB;
    case TerminalKey::backspace:
        return VTERM_KEY_BACKSPACE;
    case TerminalKey::escape:
        return VTERM_KEY_ESCAPE;
    case TerminalKey::up:
        return VTERM_KEY_UP;
    case TerminalKey::down:
        return VTERM_KEY_DOWN;
    case TerminalKey::left:
        return VTERM_KEY_LEFT;
    case TerminalKey::right:
        return VTERM_KEY_RIGHT;
    case TerminalKey::insert:
        return VTERM_KEY_INS;
    case TerminalKey::del:
        return VTERM_KEY_DEL;
    case TerminalKey::home:
        return VTERM_KEY_HOME;
    case TerminalKey::end:
        return VTERM_KEY_END;
    case TerminalKey::pageUp:
        return VTERM_KEY_PAGEUP;
    case TerminalKey::pageDown:
        return VTERM_KEY_PAGEDOWN;
    default:
        break;
    }
    return static_cast<VTermKey>(
        VTERM_KEY_FUNCTION(static_cast<int>(key) - static_cast<int>(TerminalKey::f1) + 1));
}

static_assert(TerminalScreen::kMaxCharsPerCell == VTERM_MAX_CHARS_PER_CELL);

TerminalScreen::Rect screenRect(const VTermRect& rect) {
    return {rect.start_row, rect.end_row, rect.start_col, rect.end_col};
}

} // namespace

void TerminalEngine::setPngDecoder(PngDecoder decoder) {
    installedDecoder() = std::move(decoder);
}
const PngDecoder& TerminalEngine::pngDecoder() {
    return installedDecoder();
}

TerminalEngine::TerminalEngine()
    : _vt(vterm_new(kDefaultRows, kDefaultColumns))
    , _state(vterm_obtain_state(_vt))
    , _screen(kDefaultRows, kDefaultColumns) {
    vterm_set_utf8(_vt, 1);
    vterm_output_set_callback(_vt, &TerminalEngine::onOutput, this);
    // The engine keeps its own screen on libvterm's state layer (see
    // TerminalScreen): only the text is needed, and scrolling stays cheap.
    static constexpr auto screenOf = [](void* user) -> TerminalScreen& {
        return static_cast<TerminalEngine*>(user)->_screen;
    };
    static const VTermStateCallbacks stateCallbacks = [] {
        VTermStateCallbacks callbacks{};
        callbacks.putglyph = [](VTermGlyphInfo* info, VTermPos pos, void* user) {
            screenOf(user).putGlyph(pos.row, pos.col, info->chars, info->width, info->protected_cell != 0);
            return 1;
        };
        callbacks.scrollrect = [](VTermRect rect, int down, int right, void* user) {
            screenOf(user).scroll(screenRect(rect), down, right);
            return 1;
        };
        callbacks.moverect = [](VTermRect dest, VTermRect src, void* user) {
            screenOf(user).move(screenRect(dest), screenRect(src));
            return 1;
        };
        callbacks.erase = [](VTermRect rect, int selective, void* user) {
            screenOf(user).erase(screenRect(rect), selective != 0);
            return 1;
        };
        callbacks.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
            // There is one screen buffer: programs that ask for the alternate
            // screen draw on the main one.
            if (prop == VTERM_PROP_ALTSCREEN && value->boolean) {
                return 0;
            }
            return onTermProp(prop, value, user);
        };
        callbacks.resize = [](int rows, int columns, VTermPos* delta, void* user) {
            auto* self = static_cast<TerminalEngine*>(user);
            delta->row -= self->_screen.resize(rows, columns, self->cursorRow());
            return 1;
        };
        callbacks.movecursor = [](VTermPos, VTermPos, int, void*) { return 1; };
        callbacks.initpen = [](void*) { return 1; };
        callbacks.setpenattr = [](VTermAttr, VTermValue*, void*) { return 1; };
        callbacks.bell = [](void*) { return 1; };
        callbacks.setlineinfo = [](int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; };
        return callbacks;
    }();
    vterm_state_set_callbacks(_state, &stateCallbacks, this);
    // libvterm leaves OSC 7 (working directory) to its embedder.
    static const VTermParserCallbacks fallbacks = [] {
        VTermParserCallbacks callbacks{};
        callbacks.osc = &TerminalEngine::onOsc;
        return callbacks;
    }();
    vterm_state_set_unrecognised_fallbacks(_state, &fallbacks, this);
    vterm_state_reset(_state, 1);
}

TerminalEngine::~TerminalEngine() {
    vterm_free(_vt);
}

void TerminalEngine::setCallbacks(Callbacks callbacks) {
    if (!_disposed) {
        _callbacks = std::move(callbacks);
    }
}

void TerminalEngine::write(const char* data, std::size_t size) {
    if (!_disposed && size > 0) {
        _scanner.scan(data, size);
    }
}

void TerminalEngine::passThrough(const char* data, std::size_t size) {
    vterm_input_write(_vt, data, size);
}

void TerminalEngine::privateModes(bool set, const int* modes, int count) {
    for (int i = 0; i < count; ++i) {
        const int mode = modes[i];
        if (isOneOf(protocol::kTerminalMouseTrackingModes, mode)) {
            _mouseModes[mode] = set;
            _mouseTracking = set ? mode : 0;
        } else if (isOneOf(protocol::kTerminalMouseEncodingModes, mode)) {
            _mouseModes[mode] = set;
            _mouseEncoding = set ? mode : 0;
        }
    }
}

void TerminalEngine::fullReset() {
    _mouseModes.clear();
    _mouseTracking = 0;
    _mouseEncoding = 0;
    _graphics.clear();
}

void TerminalEngine::applicationCommand(const QByteArray& payload) {
    _graphics.handle(payload, cursorRow(), cursorColumn());
}

bool TerminalEngine::isPrivateModeSet(int mode) const {
    const auto it = _mouseModes.find(mode);
    return it != _mouseModes.end() && it->second;
}

void TerminalEngine::onOutput(const char* data, std::size_t size, void* user) {
    auto* self = static_cast<TerminalEngine*>(user);
    if (!self->_disposed && self->_callbacks.bytesToSend) {
        self->_callbacks.bytesToSend(QByteArray(data, static_cast<qsizetype>(size)));
    }
}

int TerminalEngine::onTermProp(int prop, void* value, void* user) {
    auto* self = static_cast<TerminalEngine*>(user);
    if (prop == VTERM_PROP_TITLE && !self->_disposed) {
        const char* text = static_cast<VTermValue*>(value)->string;
        self->_title = QString::fromUtf8(text ? text : "");
        if (self->_callbacks.titleChanged) {
            self->_callbacks.titleChanged();
        }
    }
    return 1;
}

int TerminalEngine::onOsc(const char* command, std::size_t length, void* user) {
    auto* self = static_cast<TerminalEngine*>(user);
    const QString text = QString::fromUtf8(command, static_cast<qsizetype>(length));
    if (!text.startsWith(kDirectoryOsc)) {
        return 0;
    }
    if (!self->_disposed) {
        self->_workingDirectory = text.mid(kDirectoryOsc.size());
        if (self->_callbacks.directoryChanged) {
            self->_callbacks.directoryChanged();
        }
    }
    return 1;
}

void TerminalEngine::resize(int columns, int rows) {
    columns = boundedColumns(columns);
    rows = boundedRows(rows);
    if (_disposed || (columns == _columns && rows == _rows)) {
        return;
    }
    _columns = columns;
    _rows = rows;
    vterm_set_size(_vt, rows, columns);
    // libvterm keeps the scroll margins across a resize, and margins beyond
    // the new size make its next scroll write outside its line table. As
    // xterm does, a resize resets them. Setting margins homes the cursor, so
    // it is put back where the resize left it, or on the top row when fewer
    // rows pushed it above the screen (libvterm would leave it there).
    const QByteArray reset = QByteArrayLiteral("\x1b[r\x1b[s\x1b[") + QByteArray::number(std::max(cursorRow(), 0) + 1) +
                             ';' + QByteArray::number(cursorColumn() + 1) + 'H';
    vterm_input_write(_vt, reset.constData(), static_cast<std::size_t>(reset.size()));
    if (_callbacks.gridResized) {
        _callbacks.gridResized(columns, rows);
    }
}

void TerminalEngine::sendKey(TerminalKey key, bool control) {
    if (!_disposed) {
        vterm_keyboard_key(_vt, vtermKey(key), control ? VTERM_MOD_CTRL : VTERM_MOD_NONE);
    }
}

void TerminalEngine::sendCharacter(char32_t character, bool control) {
    if (!_disposed) {
        vterm_keyboard_unichar(_vt, character, control ? VTERM_MOD_CTRL : VTERM_MOD_NONE);
    }
}

QString TerminalEngine::lineText(int row) const {
    const std::u32string text = _screen.rowText(row);
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

QString TerminalEngine::screenText() const {
    QStringList lines;
    for (int row = 0; row < _rows; ++row) {
        lines << lineText(row);
    }
    return lines.join(QLatin1Char('\n'));
}

int TerminalEngine::cursorRow() const {
    VTermPos pos;
    vterm_state_get_cursorpos(_state, &pos);
    return pos.row;
}

int TerminalEngine::cursorColumn() const {
    VTermPos pos;
    vterm_state_get_cursorpos(_state, &pos);
    return pos.col;
}

void TerminalEngine::dispose() {
    _disposed = true;
    _callbacks = {};
}

} // namespace zib::terminal
