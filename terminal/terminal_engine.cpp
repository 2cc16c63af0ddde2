#include "terminal/terminal_engine.h"

#include "protocol/terminal_mouse_state.h"
#include "terminal/terminal_size.h"

#include <QStringList>
#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string_view>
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
    static constexpr VTermKey kKeys[] = {
        VTERM_KEY_ENTER, VTERM_KEY_TAB,  VTERM_KEY_BACKSPACE, VTERM_KEY_ESCAPE,   VTERM_KEY_UP,
        VTERM_KEY_DOWN,  VTERM_KEY_LEFT, VTERM_KEY_RIGHT,     VTERM_KEY_INS,      VTERM_KEY_DEL,
        VTERM_KEY_HOME,  VTERM_KEY_END,  VTERM_KEY_PAGEUP,    VTERM_KEY_PAGEDOWN,
    };
    const int index = static_cast<int>(key);
    if (index < static_cast<int>(std::size(kKeys))) {
        return kKeys[index];
    }
    if (key <= TerminalKey::f12) {
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(index - static_cast<int>(TerminalKey::f1) + 1));
    }
    return static_cast<VTermKey>(VTERM_KEY_KP_0 + index - static_cast<int>(TerminalKey::keypad0));
}

static_assert(static_cast<int>(TerminalKey::f1) == 14);
static_assert(VTERM_KEY_KP_EQUAL - VTERM_KEY_KP_0 ==
              static_cast<int>(TerminalKey::keypadEqual) - static_cast<int>(TerminalKey::keypad0));

VTermModifier vtermModifiers(TerminalModifiers modifiers) {
    return static_cast<VTermModifier>((modifiers.shift ? VTERM_MOD_SHIFT : 0) |
                                      (modifiers.alt ? VTERM_MOD_ALT : 0) |
                                      (modifiers.control ? VTERM_MOD_CTRL : 0));
}

// The control code Control with character sends on a PC keyboard, or none.
std::optional<char> controlCode(char32_t character) {
    if ((character >= U'a' && character <= U'z') || (character >= U'@' && character <= U'_')) {
        return static_cast<char>(character & 0x1F);
    }
    switch (character) {
    case U' ':
    case U'2':
        return '\x00';
    case U'3':
        return '\x1b';
    case U'4':
        return '\x1c';
    case U'5':
        return '\x1d';
    case U'6':
    case U'~':
        return '\x1e';
    case U'7':
    case U'/':
        return '\x1f';
    case U'8':
    case U'?':
        return '\x7f';
    default:
        return std::nullopt;
    }
}

constexpr char kEscape = '\x1b';
constexpr char kCancel = 0x18;
constexpr char kSubstitute = 0x1a;
// C1 Control Sequence Introducer, which some programs take as ESC [.
constexpr char16_t kC1Csi = u'\x9b';

static_assert(TerminalScreen::kMaxCharsPerCell == VTERM_MAX_CHARS_PER_CELL);

TerminalScreen::Rect screenRect(const VTermRect& rect) {
    return {rect.start_row, rect.end_row, rect.start_col, rect.end_col};
}

TerminalColor terminalColor(const VTermColor& color, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color)) {
        return {};
    }
    if (VTERM_COLOR_IS_INDEXED(&color)) {
        return TerminalColor::palette(color.indexed.idx);
    }
    return TerminalColor::rgb(color.rgb.red, color.rgb.green, color.rgb.blue);
}

TerminalEngine::Cursor::Shape cursorShape(int shape) {
    switch (shape) {
    case VTERM_PROP_CURSORSHAPE_UNDERLINE:
        return TerminalEngine::Cursor::Shape::underline;
    case VTERM_PROP_CURSORSHAPE_BAR_LEFT:
        return TerminalEngine::Cursor::Shape::bar;
    default:
        return TerminalEngine::Cursor::Shape::block;
    }
}

// Modes that save the cursor, and with it the pen, when set and restore it
// when reset.
constexpr std::array kCursorSavingModes = {1048, 1049};
// Leaves the alternate screen without restoring the cursor, and clears the
// main one: what a full reset in the alternate screen adds to libvterm's own.
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1047l\x1b[2J";
// Sets DEC private mode 0, which does not exist.
constexpr std::string_view kPlaceCursorOnScreen = "\x1b[?0h";

} // namespace

void TerminalEngine::setPngDecoder(PngDecoder decoder) {
    installedDecoder() = std::move(decoder);
}
const PngDecoder& TerminalEngine::pngDecoder() {
    return installedDecoder();
}

TerminalEngine::TerminalEngine(int scrollbackLines)
    : _mainScreen(kDefaultRows, kDefaultColumns, _extras, std::clamp(scrollbackLines, 0, kMaxScrollbackLines))
    , _alternateScreen(kDefaultRows, kDefaultColumns, _extras, 0)
    , _vt(vterm_new(kDefaultRows, kDefaultColumns))
    , _state(vterm_obtain_state(_vt)) {
    vterm_set_utf8(_vt, 1);
    vterm_output_set_callback(_vt, &TerminalEngine::onOutput, this);
    // The engine keeps its own screens on libvterm's state layer (see
    // TerminalScreen), so that scrolling stays cheap.
    static constexpr auto engineOf = [](void* user) -> TerminalEngine& {
        return *static_cast<TerminalEngine*>(user);
    };
    static const VTermStateCallbacks stateCallbacks = [] {
        VTermStateCallbacks callbacks{};
        callbacks.putglyph = [](VTermGlyphInfo* info, VTermPos pos, void* user) {
            TerminalEngine& self = engineOf(user);
            self._lastGlyph.fill(0);
            for (std::size_t i = 0; i < self._lastGlyph.size() && info->chars[i] != 0; ++i) {
                self._lastGlyph[i] = static_cast<char32_t>(info->chars[i]);
            }
            self._lastGlyphWidth = info->width;
            self._screen->putGlyph(pos.row, pos.col, info->chars, info->width, self._pen,
                                   info->protected_cell);
            return 1;
        };
        callbacks.scrollrect = [](VTermRect rect, int down, int right, void* user) {
            TerminalEngine& self = engineOf(user);
            self._screen->scroll(screenRect(rect), down, right, self._pen);
            return 1;
        };
        callbacks.moverect = [](VTermRect dest, VTermRect src, void* user) {
            engineOf(user)._screen->move(screenRect(dest), screenRect(src));
            return 1;
        };
        callbacks.erase = [](VTermRect rect, int selective, void* user) {
            TerminalEngine& self = engineOf(user);
            self._screen->erase(screenRect(rect), selective != 0, self._pen);
            return 1;
        };
        callbacks.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
            return onTermProp(prop, value, user);
        };
        callbacks.resize = [](int rows, int columns, VTermPos* delta, void* user) {
            TerminalEngine& self = engineOf(user);
            // The main screen takes lines back from its scrollback only while
            // it is shown; the hidden screen has no cursor to keep.
            const bool alternate = self.isAlternateScreenActive();
            delta->row += self._screen->resize(rows, columns, self.cursorRow(), !alternate);
            (alternate ? self._mainScreen : self._alternateScreen).resize(rows, columns, -1, false);
            return 1;
        };
        callbacks.movecursor = [](VTermPos pos, VTermPos oldPos, int, void* user) {
            TerminalDamage& damage = engineOf(user)._screen->damage();
            damage.markRow(oldPos.row);
            damage.markRow(pos.row);
            return 1;
        };
        callbacks.initpen = [](void*) { return 1; };
        callbacks.setpenattr = [](VTermAttr attribute, VTermValue* value, void* user) {
            engineOf(user).setPenAttribute(attribute, value);
            return 1;
        };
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

// libvterm reads past its input when a string's terminator (ESC \) is split
// between two writes, so no write ends with an ESC: it waits for the next
// byte and goes with it. An ESC followed by another ESC or a control goes
// nowhere, as the scanner treats it: the second ESC starts the sequence either
// way, and libvterm would read a sequence on across the control.
void TerminalEngine::passThrough(const char* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    if (_escapeWaiting) {
        _escapeWaiting = false;
        if (static_cast<unsigned char>(data[0]) >= 0x20 || data[0] == kCancel || data[0] == kSubstitute) {
            const char pair[] = {kEscape, data[0]};
            vterm_input_write(_vt, pair, sizeof pair);
            ++data;
            --size;
        }
    }
    if (size > 0 && data[size - 1] == kEscape) {
        _escapeWaiting = true;
        --size;
    }
    if (size > 0) {
        vterm_input_write(_vt, data, size);
    }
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
        } else if (isOneOf(kCursorSavingModes, mode)) {
            cursorSaved(!set);
        }
    }
}

void TerminalEngine::graphicRendition(const int* parameters, int count, std::uint32_t continued) {
    _rendition.apply(parameters, count, continued);
    _pen.faint = _rendition.faint();
    _pen.conceal = _rendition.conceal();
}

void TerminalEngine::cursorSaved(bool restore) {
    if (restore) {
        _rendition.restore();
        // A cursor saved before the screen got smaller comes back outside it,
        // and libvterm then reads its line table beyond the end. It puts the
        // cursor back on the screen after every control sequence, so one it
        // ignores does.
        if (cursorRow() >= _rows || cursorColumn() >= _columns) {
            vterm_input_write(_vt, kPlaceCursorOnScreen.data(), kPlaceCursorOnScreen.size());
        }
    } else {
        _rendition.save();
    }
    _pen.faint = _rendition.faint();
    _pen.conceal = _rendition.conceal();
}

// The character goes to libvterm again as text, as often as fits before the
// right edge of the row: repeats fill rows, and the count is the program's.
void TerminalEngine::repeatLastCharacter(int count) {
    if (_lastGlyphWidth <= 0) {
        return;
    }
    const auto length =
        static_cast<qsizetype>(std::find(_lastGlyph.begin(), _lastGlyph.end(), U'\0') - _lastGlyph.begin());
    const QByteArray character = QString::fromUcs4(_lastGlyph.data(), length).toUtf8();
    const int room = std::max(1, (_columns - cursorColumn()) / _lastGlyphWidth);
    const QByteArray text = character.repeated(std::min(count, room));
    passThrough(text.constData(), static_cast<std::size_t>(text.size()));
}

void TerminalEngine::fullReset() {
    _lastGlyphWidth = 0;
    _mouseModes.clear();
    _mouseTracking = 0;
    _mouseEncoding = 0;
    _graphics.clear();
    _rendition.reset();
    _pen.faint = false;
    _pen.conceal = false;
    setLink(0);
    // libvterm resets in whichever screen is shown; a full reset returns to
    // the main screen, as terminals do.
    if (isAlternateScreenActive()) {
        vterm_input_write(_vt, kLeaveAlternateScreen.data(), kLeaveAlternateScreen.size());
    }
}

void TerminalEngine::applicationCommand(const QByteArray& payload) {
    _graphics.handle(payload, cursorRow(), cursorColumn());
}

void TerminalEngine::hyperlink(const QByteArray& payload) {
    const auto link =
        Hyperlink::parse(std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())));
    setLink(link ? static_cast<std::uint16_t>(_extras.links.acquire(*link)) : 0);
}

// Gives the pen a link it already holds and lets go of the one it had; as
// the new one is taken first, a link set again stays in the table.
void TerminalEngine::setLink(std::uint16_t link) {
    if (_pen.link != 0) {
        _extras.links.release(_pen.link);
    }
    _pen.link = link;
}

void TerminalEngine::setPenAttribute(int attribute, const void* data) {
    const auto& value = *static_cast<const VTermValue*>(data);
    switch (attribute) {
    case VTERM_ATTR_BOLD:
        _pen.bold = value.boolean != 0;
        break;
    case VTERM_ATTR_UNDERLINE:
        _pen.underline =
            static_cast<std::uint16_t>(std::clamp(value.number, 0, int(TerminalUnderline::curly)));
        break;
    case VTERM_ATTR_ITALIC:
        _pen.italic = value.boolean != 0;
        break;
    case VTERM_ATTR_BLINK:
        _pen.blink = value.boolean != 0;
        break;
    case VTERM_ATTR_REVERSE:
        _pen.reverse = value.boolean != 0;
        break;
    case VTERM_ATTR_STRIKE:
        _pen.strike = value.boolean != 0;
        break;
    case VTERM_ATTR_FOREGROUND:
        _pen.foreground = terminalColor(value.color, true);
        break;
    case VTERM_ATTR_BACKGROUND:
        _pen.background = terminalColor(value.color, false);
        break;
    default:
        break;
    }
}

void TerminalEngine::showScreen(bool alternate) {
    _screen = alternate ? &_alternateScreen : &_mainScreen;
    _screen->damage().markAll();
}

void TerminalEngine::setCursorStyle(const Cursor& style) {
    _cursorStyle = style;
    _screen->damage().markRow(cursorRow());
}

void TerminalEngine::setScrollbackLimit(int lines) {
    _mainScreen.setScrollbackLimit(std::clamp(lines, 0, kMaxScrollbackLines));
}

TerminalEngine::Cursor TerminalEngine::cursor() const {
    Cursor cursor = _cursorStyle;
    cursor.row = cursorRow();
    cursor.column = cursorColumn();
    return cursor;
}

bool TerminalEngine::isPrivateModeSet(int mode) const {
    const auto it = _mouseModes.find(mode);
    return it != _mouseModes.end() && it->second;
}

void TerminalEngine::onOutput(const char* data, std::size_t size, void* user) {
    static_cast<TerminalEngine*>(user)->send(QByteArray(data, static_cast<qsizetype>(size)));
}

int TerminalEngine::onTermProp(int prop, void* data, void* user) {
    auto* self = static_cast<TerminalEngine*>(user);
    const auto& value = *static_cast<VTermValue*>(data);
    switch (prop) {
    case VTERM_PROP_TITLE:
        if (!self->_disposed) {
            self->_title = QString::fromUtf8(value.string ? value.string : "");
            if (self->_callbacks.titleChanged) {
                self->_callbacks.titleChanged();
            }
        }
        break;
    case VTERM_PROP_ALTSCREEN:
        self->showScreen(value.boolean != 0);
        break;
    case VTERM_PROP_REVERSE:
        self->_reverseVideo = value.boolean != 0;
        self->_screen->damage().markAll();
        break;
    case VTERM_PROP_CURSORVISIBLE: {
        Cursor style = self->_cursorStyle;
        style.visible = value.boolean != 0;
        self->setCursorStyle(style);
        break;
    }
    case VTERM_PROP_CURSORBLINK: {
        Cursor style = self->_cursorStyle;
        style.blinking = value.boolean != 0;
        self->setCursorStyle(style);
        break;
    }
    case VTERM_PROP_CURSORSHAPE: {
        Cursor style = self->_cursorStyle;
        style.shape = cursorShape(value.number);
        self->setCursorStyle(style);
        break;
    }
    default:
        break;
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
    const QByteArray reset = QByteArrayLiteral("\x1b[r\x1b[s\x1b[") +
                             QByteArray::number(std::max(cursorRow(), 0) + 1) + ';' +
                             QByteArray::number(cursorColumn() + 1) + 'H';
    vterm_input_write(_vt, reset.constData(), static_cast<std::size_t>(reset.size()));
    if (_callbacks.gridResized) {
        _callbacks.gridResized(columns, rows);
    }
}

void TerminalEngine::sendKey(TerminalKey key, TerminalModifiers modifiers) {
    if (_disposed) {
        return;
    }
    if (key != TerminalKey::keypadEnter) {
        vterm_keyboard_key(_vt, vtermKey(key), vtermModifiers(modifiers));
        return;
    }
    // libvterm writes the keypad's Enter as a line feed unless the keypad
    // is in application mode; terminals send the Enter key's carriage return.
    QByteArray bytes;
    _collected = &bytes;
    vterm_keyboard_key(_vt, vtermKey(key), vtermModifiers(modifiers));
    _collected = nullptr;
    if (bytes == "\n") {
        sendKey(TerminalKey::enter, modifiers);
    } else {
        send(bytes);
    }
}

void TerminalEngine::sendCharacter(char32_t character, TerminalModifiers modifiers) {
    if (_disposed) {
        return;
    }
    if (modifiers.control) {
        // libvterm writes Control with anything but a-z as CSI u, which only
        // programs that asked for it understand.
        const auto code = controlCode(character);
        QByteArray bytes = modifiers.alt ? QByteArray(1, kEscape) : QByteArray();
        if (code) {
            bytes += *code;
        } else {
            bytes += QString::fromUcs4(&character, 1).toUtf8();
        }
        send(bytes);
        return;
    }
    vterm_keyboard_unichar(_vt, character, vtermModifiers(modifiers));
}

void TerminalEngine::sendText(const QString& text) {
    if (!_disposed && !text.isEmpty()) {
        send(text.toUtf8());
    }
}

bool TerminalEngine::paste(const QString& text) {
    if (_disposed) {
        return false;
    }
    QString body = text;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\r")).replace(QLatin1Char('\n'), QLatin1Char('\r'));
    QByteArray bytes;
    _collected = &bytes;
    vterm_keyboard_start_paste(_vt);
    const bool bracketed = !bytes.isEmpty();
    if (bracketed) {
        body.remove(QLatin1Char(kEscape)).remove(QChar(kC1Csi));
    }
    const QByteArray encoded = body.toUtf8();
    if (encoded.size() > kMaxPasteBytes) {
        _collected = nullptr;
        return false;
    }
    bytes += encoded;
    vterm_keyboard_end_paste(_vt);
    _collected = nullptr;
    send(bytes);
    return true;
}

bool TerminalEngine::sendMouse(const TerminalMouseEvent& event,
                               const TerminalMouseEncoder::Geometry& geometry, bool buttonsHeld) {
    if (_disposed) {
        return false;
    }
    _viewMouse.copySettings(*this);
    _viewMouse.setGeometry(geometry);
    _viewMouse.setButtonsPressed(buttonsHeld);
    const std::string report = _viewMouse.encode(event);
    if (report.empty()) {
        return false;
    }
    send(QByteArray::fromStdString(report));
    return true;
}

void TerminalEngine::send(const QByteArray& bytes) {
    if (_collected) {
        *_collected += bytes;
    } else if (!_disposed && _callbacks.bytesToSend) {
        _callbacks.bytesToSend(bytes);
    }
}

QString TerminalEngine::lineText(int row) const {
    const std::u32string text = _screen->rowText(row);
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
