#pragma once

#include <QByteArray>
#include <array>
#include <cstddef>

namespace zib::terminal {

// Watches terminal output on its way into the emulation library for what that
// library does not cover: it removes application program commands (ESC _ ...
// ESC \, which carry inline images and which the library would otherwise print
// as text) and reports them whole, and it reports DEC private mode set/reset
// sequences (CSI ? Pm h / l) and full resets (ESC c) while letting them through.
// Chunks may split a sequence anywhere. Owned by the terminal engine.
class SequenceScanner {
public:
    static constexpr int kMaxParameters = 16;
    // Longer commands are dropped whole (an image is sent in many commands).
    static constexpr qsizetype kMaxCommandBytes = 1 << 20;

    class Handler {
    public:
        virtual ~Handler() = default;
        // Bytes for the emulation library, in order.
        virtual void passThrough(const char* data, std::size_t size) = 0;
        virtual void privateModes(bool set, const int* modes, int count) = 0;
        virtual void fullReset() = 0;
        // The payload between ESC _ and ESC \.
        virtual void applicationCommand(const QByteArray& payload) = 0;
    };

    explicit SequenceScanner(Handler& handler)
        : _handler(handler) {}

    void scan(const char* data, std::size_t size);

private:
    enum class State { ground, escape, csi, command, commandEscape };

    void startCsi();
    void csiByte(char byte);

    Handler& _handler;
    State _state = State::ground;
    bool _escapeHeld = false; // an ESC that ended the previous chunk, not passed on yet
    // CSI being read
    bool _csiPrivate = false;
    bool _csiIgnored = false;
    bool _csiStarted = false;
    int _parameterCount = 0;
    std::array<int, kMaxParameters> _parameters{};
    // application program command being read
    QByteArray _command;
    bool _commandOverflow = false;
};

} // namespace zib::terminal
