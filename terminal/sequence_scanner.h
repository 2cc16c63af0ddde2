#pragma once

#include <QByteArray>
#include <array>
#include <cstddef>
#include <cstdint>

namespace zib::terminal {

// Watches terminal output on its way into the emulation library for what that
// library does not cover. It removes application program commands (ESC _ ...
// ESC \, which carry inline images and which the library would otherwise print
// as text) and hyperlinks (OSC 8, which the library drops, and whose start it
// loses when a chunk splits one) and reports them whole. It reports, while
// letting them through, DEC private mode set/reset sequences (CSI ? Pm h / l),
// graphic renditions (CSI Pm m), cursor saves and restores (ESC 7, ESC 8) and
// full resets (ESC c). Each report comes after the bytes before its sequence,
// and the sequence itself when it goes through, have been passed on, and
// before any byte after it. Chunks may split a sequence anywhere.
//
// It also keeps from the library what that library mishandles, all of it
// output no program means:
// - Text reaches it as well-formed UTF-8: each malformed sequence becomes
//   U+FFFD, and C1 controls written in UTF-8 (U+0080 to U+009F) are removed.
//   The library's decoder keeps a broken character's first byte across what
//   follows, prints a C1 control as a glyph of width -1 (the cursor leaves the
//   screen) or starts a sequence that it then reads wrongly.
// - An ESC followed by a control character (other than ESC, CAN and SUB) is
//   removed with it: the library reads the sequence on across the control,
//   and inside a string it then reads past its input.
// - A CSI with more parameters or longer numbers than the library holds, or
//   with a byte of 0x80 or more, is cancelled (CAN) before the byte that would
//   overflow it, and the rest of it is dropped.
// - An ESC with intermediate bytes goes, intermediates and all, unless a
//   final byte ends it that starts neither a CSI nor a string for the
//   library ([ ] _ P X ^); the byte after them is read again.
// - A CSI that an ESC interrupts is cancelled (CAN) before the ESC, which
//   the rules above may take away.
// - A repeat of the last character (CSI Ps b) never reaches it: the library
//   repeats a character of no width (or none at all) for ever, and its idea
//   of the last character can differ from what was printed. CAN takes the
//   place of the final byte, and the handler is asked to repeat.
// Owned by the terminal engine.
class SequenceScanner {
public:
    // The library keeps this many parameters (sub-parameters count) and
    // writes past its table for more, so a longer sequence is cancelled.
    static constexpr int kMaxParameters = 16;
    // A parameter with more digits (leading zeros aside) is cancelled too:
    // the library's sum would overflow, and no sequence needs such numbers.
    static constexpr int kMaxParameterDigits = 9;
    // Longer commands are dropped whole (an image is sent in many commands).
    static constexpr qsizetype kMaxCommandBytes = 1 << 20;
    // Longer hyperlinks are dropped and reported with an empty payload.
    static constexpr qsizetype kMaxHyperlinkBytes = 4096;

    class Handler {
    public:
        virtual ~Handler() = default;
        // Bytes for the emulation library, in order.
        virtual void passThrough(const char* data, std::size_t size) = 0;
        virtual void privateModes(bool set, const int* modes, int count) = 0;
        // Missing parameters are 0; bit i of continued is set when parameter
        // i is followed by a sub-parameter (':').
        virtual void graphicRendition(const int* parameters, int count, std::uint32_t continued) = 0;
        virtual void cursorSaved(bool restore) = 0;
        virtual void fullReset() = 0;
        // CSI Ps b: the last character printed, count times (at least 1).
        virtual void repeatLastCharacter(int count) = 0;
        // The payload between ESC _ and ESC \.
        virtual void applicationCommand(const QByteArray& payload) = 0;
        // The payload after OSC 8 ; ("params;URI").
        virtual void hyperlink(const QByteArray& payload) = 0;
    };

    explicit SequenceScanner(Handler& handler)
        : _handler(handler) {}

    void scan(const char* data, std::size_t size);

private:
    // csiDropped: the rest of a sequence that was cancelled, up to its end;
    // utf8: inside a character of several bytes.
    enum class State { ground, escape, csi, csiDropped, utf8, oscNumber, command, commandEscape };
    enum class CsiStep { more, report, cancel };
    enum class Command { application, hyperlink };

    void startCsi();
    // One byte after CSI: the sequence goes on, ends as one to report, or
    // must be cancelled before this byte reaches the library.
    CsiStep csiByte(char byte);
    void reportCsi(char final);
    void startCommand(Command kind);
    void finishCommand();
    void releaseHeld();
    // Starts a character at its first byte (0x80 or more); false when no
    // character starts with it.
    bool startUtf8(unsigned char lead);

    Handler& _handler;
    State _state = State::ground;
    // The start of a sequence that ended the previous chunk, not passed on
    // yet: the library may not see it if it turns out to be a command.
    QByteArray _held;
    // CSI being read
    char _csiMarker = 0;
    bool _csiIgnored = false;
    bool _csiStarted = false;
    int _parameterCount = 0;
    int _significantDigits = 0; // of the parameter being read
    // The escape sequence being read has intermediate bytes (0x20 .. 0x2F).
    bool _escapeIntermediates = false;
    // UTF-8 character being read: continuation bytes still to come, and the
    // range the next one must fall in (narrower after some first bytes).
    int _utf8Needed = 0;
    unsigned char _utf8Low = 0x80;
    unsigned char _utf8High = 0xbf;
    bool _utf8MayBeC1 = false; // the first byte was 0xC2
    std::uint32_t _continued = 0;
    std::array<int, kMaxParameters> _parameters{};
    // OSC number being read: its '8' was seen
    bool _oscEight = false;
    // command being read
    Command _command = Command::application;
    QByteArray _payload;
    bool _payloadOverflow = false;
};

} // namespace zib::terminal
