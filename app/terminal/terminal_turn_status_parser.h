#pragma once

#include <QByteArray>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace zib {

enum class TerminalTurnState { unknown, running, waiting };

// Watches a session's raw output for the progress report (OSC 9;4) and the
// shell-integration prompt marks (OSC 133) with which programs say whether
// they are busy or waiting for the user, and reports each change of state.
// It only observes the bytes. Chunks may split a sequence anywhere. Owned by a
// terminal session, fed every output chunk before the engine sees it.
class TerminalTurnStatusParser {
public:
    using Callback = std::function<void(TerminalTurnState)>;

    // Longer OSC payloads are skipped whole.
    static constexpr std::size_t kMaxPayload = 64;

    explicit TerminalTurnStatusParser(Callback callback)
        : _callback(std::move(callback)) {}

    void add(const char* data, std::size_t size);
    void add(const QByteArray& bytes) { add(bytes.constData(), static_cast<std::size_t>(bytes.size())); }

    TerminalTurnState state() const { return _state; }

private:
    enum class _ParserMode { ground, escape, osc, oscEscape, discardOsc, discardOscEscape };

    // Appends a payload byte; false (and the OSC is being discarded) when full.
    bool append(std::uint8_t byte);
    void complete();
    void _parsePayload(std::string_view payload);
    void setState(TerminalTurnState state);

    Callback _callback;
    std::array<char, kMaxPayload> _buffer{};
    std::size_t _length = 0;
    _ParserMode _mode = _ParserMode::ground;
    TerminalTurnState _state = TerminalTurnState::unknown;
    bool _progressSeen = false;
    // Continuation bytes still expected by the UTF-8 character being read:
    // 0x9C and 0x9D inside one are text, not the 8-bit ST and OSC controls.
    int _utf8Expected = 0;
};

} // namespace zib
