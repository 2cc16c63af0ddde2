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
// before any byte after it. Chunks may split a sequence anywhere. Owned by the
// terminal engine.
class SequenceScanner {
public:
    static constexpr int kMaxParameters = 16;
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
        // The payload between ESC _ and ESC \.
        virtual void applicationCommand(const QByteArray& payload) = 0;
        // The payload after OSC 8 ; ("params;URI").
        virtual void hyperlink(const QByteArray& payload) = 0;
    };

    explicit SequenceScanner(Handler& handler)
        : _handler(handler) {}

    void scan(const char* data, std::size_t size);

private:
    enum class State { ground, escape, csi, oscNumber, command, commandEscape };
    enum class Command { application, hyperlink };

    void startCsi();
    // One byte after CSI; true when it ends a sequence to report.
    bool csiByte(char byte);
    void reportCsi(char final);
    void startCommand(Command kind);
    void finishCommand();
    void releaseHeld();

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
