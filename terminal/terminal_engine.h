#pragma once

#include "terminal/cell_extras.h"
#include "terminal/extra_rendition.h"
#include "terminal/sequence_scanner.h"
#include "terminal/terminal_damage.h"
#include "terminal/terminal_graphics.h"
#include "terminal/terminal_image.h"
#include "terminal/terminal_mouse_encoder.h"
#include "terminal/terminal_pen.h"
#include "terminal/terminal_screen.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <map>

struct VTerm;
struct VTermState;

namespace zib::terminal {

// Keys other than characters that a view or a remote client can send.
enum class TerminalKey {
    enter,
    tab,
    backspace,
    escape,
    up,
    down,
    left,
    right,
    insert,
    del,
    home,
    end,
    pageUp,
    pageDown,
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
    // The numeric keypad: digits, operators and its own Enter. Programs that
    // set application keypad mode (DECKPAM) get them as SS3 sequences, others
    // as the characters on them.
    keypad0,
    keypad1,
    keypad2,
    keypad3,
    keypad4,
    keypad5,
    keypad6,
    keypad7,
    keypad8,
    keypad9,
    keypadMultiply,
    keypadPlus,
    keypadComma,
    keypadMinus,
    keypadPeriod,
    keypadDivide,
    keypadEnter,
    keypadEqual,
};

// The modifiers held with a key: Alt is the Meta key of terminals (an Escape
// before the key).
struct TerminalModifiers {
    bool shift = false;
    bool alt = false;
    bool control = false;
};

// One terminal's emulation state (the main and the alternate screen with their
// cells, pens and hyperlinks, the scrollback, the cursor, modes, title,
// working directory, inline images) on libvterm's state layer. The session
// feeds it the program's output; a view reads its screen, takes the damage to
// repaint, and sends keys through it. Whatever it has to send to the program
// (typed keys, replies to status queries) comes out of the bytes-to-send
// callback, possibly while write() is running. One per terminal session; main
// thread only.
//
// libvterm knows neither the press-only (9) nor the pixel-coordinate (1016)
// mouse modes, keeps no flag per mouse mode, has no inline images, drops
// hyperlinks and does not report faint or concealed text, so the engine
// watches the output for those itself (SequenceScanner) before libvterm sees
// it.
class TerminalEngine : private SequenceScanner::Handler {
public:
    static constexpr int kDefaultColumns = 80;
    static constexpr int kDefaultRows = 24;
    static constexpr int kDefaultScrollbackLines = 10'000;
    static constexpr int kMaxScrollbackLines = 100'000;

    struct Cursor {
        enum class Shape { block, underline, bar };
        int row = 0;
        int column = 0;
        Shape shape = Shape::block;
        bool blinking = true;
        bool visible = true;
    };

    struct Callbacks {
        std::function<void(const QByteArray&)> bytesToSend;
        std::function<void()> titleChanged;
        std::function<void()> directoryChanged;
        std::function<void(int columns, int rows)> gridResized;
    };

    // The process-wide PNG decoder for inline images; none until installed.
    static void setPngDecoder(PngDecoder decoder);
    static const PngDecoder& pngDecoder();

    // scrollbackLines: how many lines that leave the top of the main screen
    // are kept (setScrollbackLimit()).
    explicit TerminalEngine(int scrollbackLines = kDefaultScrollbackLines);
    ~TerminalEngine() override;
    TerminalEngine(const TerminalEngine&) = delete;
    TerminalEngine& operator=(const TerminalEngine&) = delete;

    void setCallbacks(Callbacks callbacks);

    // Interprets program output, in order, at once.
    void write(const char* data, std::size_t size);
    void write(const QByteArray& bytes) { write(bytes.constData(), static_cast<std::size_t>(bytes.size())); }

    // Last title set with OSC 0 or 2, and last directory reported with OSC 7
    // (as the program sent it).
    QString title() const { return _title; }
    QString workingDirectory() const { return _workingDirectory; }

    // A view's grid changed: the screen is resized to it, bounded to 1 .. the
    // terminal maximum (terminal_size.h), and gridResized is called.
    void resize(int columns, int rows);
    int columns() const { return _columns; }
    int rows() const { return _rows; }

    // Encodes a key or a character under the current keyboard modes
    // (application cursor and keypad keys) and sends it through bytesToSend.
    // Control with a character that has a control code of its own (the
    // letters, Space, @ [ \ ] ^ _ / ? and the digits 2 to 8 of a PC keyboard)
    // sends that code; with any other character it sends the character
    // itself, as terminals do for programs that have not asked for more.
    void sendKey(TerminalKey key, TerminalModifiers modifiers);
    void sendKey(TerminalKey key, bool control = false) {
        sendKey(key, TerminalModifiers{.control = control});
    }
    void sendCharacter(char32_t character, TerminalModifiers modifiers);
    void sendCharacter(char32_t character, bool control = false) {
        sendCharacter(character, TerminalModifiers{.control = control});
    }
    // Typed or composed text, sent as it is (UTF-8).
    void sendText(const QString& text);
    // Pasted text, in one piece: line breaks become carriage returns, as the
    // Enter key sends them, and when the program asked for bracketed paste
    // (mode 2004) the text is marked as pasted and cannot end the marking
    // itself (its Escapes are dropped). Text of more than kMaxPasteBytes is
    // refused whole: false, nothing is sent.
    static constexpr qsizetype kMaxPasteBytes = 8 << 20;
    bool paste(const QString& text);
    // Reports a mouse event to the program as its mouse modes ask, with
    // geometry giving the view's pixels and cells and buttonsHeld whether a
    // button is down (motion in mode 1002). False when the program does not
    // take this event.
    bool sendMouse(const TerminalMouseEvent& event, const TerminalMouseEncoder::Geometry& geometry,
                   bool buttonsHeld);

    // Whether a mouse-related private mode (9, 1000, 1002, 1003, 1005, 1006,
    // 1015, 1016) is set; false for every other mode.
    bool isPrivateModeSet(int mode) const;
    // The effective mouse tracking (0, 9, 1000, 1002, 1003) and report
    // encoding (0 classic, 1005, 1006, 1015, 1016): the last one set, 0 once
    // one of them is reset.
    int mouseTrackingMode() const { return _mouseTracking; }
    int mouseEncodingMode() const { return _mouseEncoding; }

    // The screen as text: one row without trailing blanks, or all rows joined by "\n".
    QString lineText(int row) const;
    QString screenText() const;
    int cursorRow() const;
    int cursorColumn() const;

    // The screen a view shows: the alternate one while a program uses it
    // (it has no scrollback), else the main one with its scrollback.
    const TerminalScreen& screen() const { return *_screen; }
    bool isAlternateScreenActive() const { return _screen == &_alternateScreen; }
    // The whole screen in reverse video (DECSCNM).
    bool isReverseVideo() const { return _reverseVideo; }
    Cursor cursor() const;
    // What changed on screen() since the last call; everything after a
    // switch between the screens.
    TerminalDamage takeDamage() { return _screen->takeDamage(); }
    // Lines kept in the main screen's scrollback, bounded to
    // 0 .. kMaxScrollbackLines; a lower limit drops the oldest lines.
    void setScrollbackLimit(int lines);
    int scrollbackLimit() const { return _mainScreen.scrollbackLimit(); }

    const TerminalGraphics& graphics() const { return _graphics; }

    // No callback is called any more and further output is ignored; the
    // screen stays readable.
    void dispose();
    bool isDisposed() const { return _disposed; }

private:
    // SequenceScanner::Handler
    void passThrough(const char* data, std::size_t size) override;
    void privateModes(bool set, const int* modes, int count) override;
    void graphicRendition(const int* parameters, int count, std::uint32_t continued) override;
    void cursorSaved(bool restore) override;
    void fullReset() override;
    void repeatLastCharacter(int count) override;
    void applicationCommand(const QByteArray& payload) override;
    void hyperlink(const QByteArray& payload) override;

    static void onOutput(const char* data, std::size_t size, void* user);
    static int onTermProp(int prop, void* value, void* user);
    static int onOsc(const char* command, std::size_t length, void* user);

    void setPenAttribute(int attribute, const void* value);
    void showScreen(bool alternate);
    void setLink(std::uint16_t link);
    void setCursorStyle(const Cursor& style);
    void send(const QByteArray& bytes);

    CellExtras _extras;
    TerminalScreen _mainScreen;
    TerminalScreen _alternateScreen;
    TerminalScreen* _screen = &_mainScreen;
    // What the next glyph is written with: libvterm's pen, the renditions it
    // does not report, and the current hyperlink (the pen holds its id).
    TerminalPen _pen;
    ExtraRendition _rendition;
    Cursor _cursorStyle;
    bool _reverseVideo = false;
    VTerm* _vt;
    VTermState* _state;
    SequenceScanner _scanner{*this};
    TerminalGraphics _graphics{[this](const QByteArray& reply) {
        if (_callbacks.bytesToSend) {
            _callbacks.bytesToSend(reply);
        }
    }};
    Callbacks _callbacks;
    // While set, what libvterm emits is collected here instead of sent.
    QByteArray* _collected = nullptr;
    TerminalMouseEncoder _viewMouse;
    QString _title;
    QString _workingDirectory;
    int _columns = kDefaultColumns;
    int _rows = kDefaultRows;
    std::map<int, bool> _mouseModes;
    int _mouseTracking = 0;
    int _mouseEncoding = 0;
    bool _disposed = false;
    // The last glyph libvterm printed, which a repeat prints again; no
    // width when there is none, or it took no cells.
    std::array<char32_t, TerminalScreen::kMaxCharsPerCell> _lastGlyph{};
    int _lastGlyphWidth = 0;
    // The program's output ended with an ESC that libvterm has not had yet.
    bool _escapeWaiting = false;
};

} // namespace zib::terminal
