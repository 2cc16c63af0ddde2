#pragma once

#include "app/terminal/resize_debouncer.h"
#include "app/terminal/terminal_output_batcher.h"
#include "app/terminal/terminal_turn_status_parser.h"
#include "async/broadcast_stream.h"
#include "terminal/pty_process.h"
#include "terminal/terminal_engine.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zib {

// One local terminal session: a shell (or a given command) on a
// pseudo-terminal whose output is batched, scanned for turn status, fed into
// the terminal engine and offered on the output stream. Who controls it (the
// host's window or one phone) is its holder; input and resizes from the view
// count only while the host holds it. Created, started and disposed by the
// terminal session manager; main thread only.
class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
public:
    using Output = BroadcastStream<QByteArray>;
    static inline const QString kHostHolder = QStringLiteral("host");

    explicit TerminalSession(QString sessionId);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Starts the program on a pseudo-terminal; does nothing once started. A
    // program that cannot start shows the failure in the engine, then onExit
    // runs on a later turn of the event loop.
    void start(int cols, const std::optional<QString>& command, int rows);
    // Input for the program; counts as the user looking unless the engine is
    // replying to output.
    void writeBytes(const QByteArray& bytes);
    // Debounced pseudo-terminal resize.
    void resize(int rows, int cols);
    // Applies the host view's grid at once, when known.
    void applyHostViewSize();
    bool acknowledgeWaitingNotification();
    void dispose();

    const QString& sessionId() const { return _sessionId; }
    terminal::TerminalEngine& controller() { return _controller; }
    const terminal::TerminalEngine& controller() const { return _controller; }
    // Every processed chunk, in order, delivered to listeners on a later turn.
    Output& output() { return _output; }
    const QString& title() const { return _title; }
    bool hasTerminalTitle() const { return _hasTerminalTitle; }
    const std::optional<QString>& cwd() const { return _cwd; }
    std::optional<QString> displayCwd() const;
    TerminalTurnState turnState() const { return _turnState; }
    bool waitingNotificationPending() const { return _waitingNotificationPending; }
    const QString& holder() const { return _holder; }
    bool holderExplicit() const { return _holderExplicit; }
    // (rows, columns) of the host view, once it has reported both.
    std::optional<std::pair<int, int>> hostViewGrid() const;
    std::int64_t outputOffset() const { return _outputOffset; }
    bool isDisposed() const { return _disposed; }
    std::optional<pid_t> pid() const;
    const TerminalOutputBatcher& outputBatcher() const { return _outputBatcher; }

    std::function<void()> onChanged;
    std::function<void()> onStatusChanged;
    std::function<void()> onExit;

    // The program and arguments a command stands for: split at runs of white
    // space, no quoting; the login shell when nothing remains.
    static std::pair<QString, QStringList> programFor(const std::optional<QString>& command);
    static std::pair<QString, QStringList> _shellCommand();
    static terminal::PtyProcess::Environment _shellEnvironment();
    static QString _homeDirectory();
    static std::optional<QString> _parseCwd(const QString& text);

private:
    friend class TerminalSessionManager;
    void setHolder(const QString& holder, bool isExplicit);

    void wireEngine();
    void _onPtyOutput(const QByteArray& chunk);
    void _processPtyOutput(const QByteArray& bytes);
    void onPtyEnded();
    void onTurnState(TerminalTurnState state);
    void log(const QString& message) const;

    QString _sessionId;
    terminal::TerminalEngine _controller;
    std::unique_ptr<terminal::PtyProcess> _pty;
    TerminalTurnStatusParser _turnStatusParser;
    TerminalOutputBatcher _outputBatcher;
    ResizeDebouncer _resizeDebouncer;
    Output _output;
    TerminalTurnState _turnState = TerminalTurnState::unknown;
    bool _waitingNotificationPending = false;
    bool _feedingEngine = false;
    std::int64_t _outputOffset = 0;
    bool _disposed = false;
    QString _title = QStringLiteral("Terminal");
    bool _hasTerminalTitle = false;
    std::optional<QString> _cwd;
    QString _holder = kHostHolder;
    bool _holderExplicit = false;
    std::optional<int> _hostViewCols;
    std::optional<int> _hostViewRows;
};

} // namespace zib
