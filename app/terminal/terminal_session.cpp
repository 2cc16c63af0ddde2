/*
 * Runs a program on a pseudo-terminal and carries bytes both ways. Output goes from the process
 * handler through the batcher to _processPtyOutput, which feeds the turn status parser, then the
 * engine, then the output stream. Input passes through writeBytes, whether it comes from the
 * engine's callback or from another caller. Resizes go through the debouncer, and the host view's
 * last grid is kept so that it can be applied again later. The session must be owned by a
 * shared_ptr, since posted exits hold a weak reference to it, and dispose takes the parts down in
 * a fixed order.
 */
#include "app/terminal/terminal_session.h"

#include "app/core/log_service.h"
#include "app/terminal/terminal_image_decoder.h"
#include "async/main_thread.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

namespace zib {

namespace {

const QString kLogSource = QStringLiteral("Terminal");
const QString kDefaultShell = QStringLiteral("/bin/bash");
const QString kLoginShellArgument = QStringLiteral("-l");
const QString kTerminalType = QStringLiteral("xterm-256color");
// Copied from the host's environment when set and not empty, in this order.
const char* const kInheritedVariables[] = {"PATH", "HOME",   "USER",         "LOGNAME",
                                           "LANG", "LC_ALL", "TERM_PROGRAM", "COLORTERM"};

// An unset variable reads as an empty string, so unset and empty both give nullopt and the
// callers' defaults apply.
std::optional<QString> nonEmptyVariable(const char* name) {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? std::nullopt : std::optional(value);
}

} // namespace

TerminalSession::TerminalSession(QString sessionId)
    : _sessionId(std::move(sessionId))
    , _turnStatusParser([this](TerminalTurnState state) { onTurnState(state); })
    , _outputBatcher([this](const QByteArray& bytes) { _processPtyOutput(bytes); },
                     [this] {
                         // _pty is null before start and after dispose has moved it out, so the
                         // callbacks here test it each time.
                         if (_pty) {
                             _pty->acknowledgeRead();
                         }
                     })
    , _resizeDebouncer(ResizeDebouncer::kDelay, ResizeDebouncer::kMaximumWait, [this](int rows, int cols) {
        if (!_pty) {
            return;
        }
        if (const auto error = _pty->resize(rows, cols)) {
            log(QStringLiteral("[%1] PTY resize failed: %2").arg(_sessionId, *error));
        }
    }) {
    TerminalImageDecoder::shared().install();
    wireEngine();
}

TerminalSession::~TerminalSession() {
    dispose();
}

void TerminalSession::wireEngine() {
    terminal::TerminalEngine::Callbacks callbacks;
    callbacks.bytesToSend = [this](const QByteArray& bytes) {
        if (_holder == kHostHolder) {
            writeBytes(bytes);
        }
    };
    callbacks.gridResized = [this](int columns, int rows) {
        // Remembered even while a phone holds the session, so that applyHostViewSize can restore
        // this grid when the host takes over. The engine reports columns first, while the
        // debouncer takes rows first.
        _hostViewCols = columns;
        _hostViewRows = rows;
        if (_holder == kHostHolder) {
            _resizeDebouncer.enqueue(rows, columns);
        }
    };
    callbacks.titleChanged = [this] {
        const QString title = _controller.title().trimmed();
        // A blank title keeps the previous one, and a repeated title causes no notification.
        if (title.isEmpty() || title == _title) {
            return;
        }
        _title = title;
        _hasTerminalTitle = true;
        if (onChanged) {
            onChanged();
        }
    };
    callbacks.directoryChanged = [this] {
        // An empty directory parses to nullopt, so it clears the stored one and counts as a
        // change.
        auto cwd = _parseCwd(_controller.workingDirectory());
        if (cwd != _cwd) {
            _cwd = std::move(cwd);
            if (onChanged) {
                onChanged();
            }
        }
    };
    _controller.setCallbacks(std::move(callbacks));
}

void TerminalSession::log(const QString& message) const {
    hlog(message, kLogSource);
}

std::pair<QString, QStringList> TerminalSession::_shellCommand() {
    return {nonEmptyVariable("SHELL").value_or(kDefaultShell), {kLoginShellArgument}};
}

std::pair<QString, QStringList> TerminalSession::programFor(const std::optional<QString>& command) {
    if (!command) {
        return _shellCommand();
    }
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    // The text "htop  -d 5" gives the program htop with the arguments -d and 5. Quotes are
    // ordinary characters here, so a quoted argument containing a space is split in two.
    QStringList words = command->split(whiteSpace, Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        return _shellCommand();
    }
    const QString executable = words.takeFirst();
    return {executable, words};
}

terminal::PtyProcess::Environment TerminalSession::_shellEnvironment() {
    terminal::PtyProcess::Environment environment;
    for (const char* name : kInheritedVariables) {
        if (const auto value = nonEmptyVariable(name)) {
            environment.emplace_back(QString::fromLatin1(name), *value);
        }
    }
    // TERM is set here rather than inherited, so programs see the same type whatever environment
    // the host was launched from.
    environment.emplace_back(QStringLiteral("TERM"), kTerminalType);
    return environment;
}

QString TerminalSession::_homeDirectory() {
    return nonEmptyVariable("HOME").value_or(QDir::currentPath());
}

void TerminalSession::start(int cols, const std::optional<QString>& command, int rows) {
    // A failed start leaves _pty null, so only a successful start or a dispose blocks another
    // attempt.
    if (_pty || _disposed) {
        return;
    }
    const auto [executable, arguments] = programFor(command);
    terminal::PtyProcess::Options options;
    options.executable = executable;
    options.arguments = arguments;
    options.columns = cols;
    options.rows = rows;
    options.environment = _shellEnvironment();
    options.workingDirectory = _homeDirectory();
    // Pairs with the batcher's release callback, which calls acknowledgeRead; this is how withheld
    // releases pace the process.
    options.readAcknowledgement = true;
    auto started = terminal::PtyProcess::start(options);

    if (auto* error = std::get_if<QString>(&started)) {
        log(QStringLiteral("[%1] Failed to start PTY: %2").arg(_sessionId, *error));
        // Written straight to the engine, so the message is neither offered on the output stream
        // nor counted in outputOffset.
        _controller.write(QStringLiteral("Failed to start terminal: %1\r\n").arg(*error).toUtf8());
        // Posted because the caller is still inside start: the manager's onExit disposes the
        // session, which must not happen halfway through createSession.
        postToMainThread([weak = weak_from_this()] {
            if (auto self = weak.lock(); self && self->onExit) {
                self->onExit();
            }
        });
        return;
    }
    _pty = std::move(std::get<std::unique_ptr<terminal::PtyProcess>>(started));
    log(QStringLiteral("[%1] PTY started: %2 (pid=%3)").arg(_sessionId, executable).arg(_pty->pid()));
    // The handlers capture a plain this, so dispose removes them before it kills the process.
    _pty->setHandlers({
        [this](const QByteArray& chunk) { _onPtyOutput(chunk); },
        [this] { onPtyEnded(); },
        [this](const QString& error) {
            log(QStringLiteral("[%1] PTY output error: %2").arg(_sessionId, error));
        },
        [this] {
            log(QStringLiteral("[%1] PTY input dropped: the program left %2 bytes unread")
                    .arg(_sessionId)
                    .arg(terminal::PtyProcess::kMaxWriteBufferBytes));
        },
    });
}

void TerminalSession::onPtyEnded() {
    // Bytes still waiting for the timer are processed now, ahead of the exit. The callbacks this
    // sets off may dispose the session, hence the check that follows.
    _outputBatcher.flushNow();
    if (_disposed) {
        return;
    }
    log(QStringLiteral("[%1] PTY exited").arg(_sessionId));
    // The output stream hands the last output to its subscribers (the replay
    // buffer, the phones) in posted events; exiting at once would dispose the
    // session and cancel them first, losing what the program printed last.
    // The exit is posted behind them.
    postToMainThread([weak = weak_from_this()] {
        // The session may have been disposed between posting and running, in which case its exit
        // is no longer reported.
        if (auto self = weak.lock(); self && !self->_disposed && self->onExit) {
            self->onExit();
        }
    });
}

void TerminalSession::_onPtyOutput(const QByteArray& chunk) {
    if (!_disposed) {
        _outputBatcher.add(chunk);
    }
}

void TerminalSession::_processPtyOutput(const QByteArray& bytes) {
    if (_disposed || bytes.isEmpty()) {
        return;
    }
    _turnStatusParser.add(bytes);
    // While the engine parses output it may answer a query through bytesToSend and so reach
    // writeBytes; the flag keeps such a reply from clearing a waiting notification.
    _feedingEngine = true;
    // The destructor resets the flag on any way out, exceptions included; left set, it would stop
    // real input from acknowledging notifications.
    struct ClearFlag {
        bool& flag;
        ~ClearFlag() { flag = false; }
    } clearFlag{_feedingEngine};
    _controller.write(bytes);
    _outputOffset += bytes.size();
    // A callback run during the engine's write may have disposed the session and closed the
    // stream.
    if (!_output.isClosed()) {
        _output.add(bytes);
    }
}

void TerminalSession::writeBytes(const QByteArray& bytes) {
    if (!_feedingEngine) {
        acknowledgeWaitingNotification();
    }
    if (_pty) {
        _pty->write(bytes);
    }
}

void TerminalSession::resize(int rows, int cols) {
    _resizeDebouncer.enqueue(rows, cols);
}

void TerminalSession::applyHostViewSize() {
    if (_hostViewCols && _hostViewRows) {
        // Going through the debouncer and flushing it at once skips the delay, and the size still
        // takes the same path as other resizes.
        _resizeDebouncer.enqueue(*_hostViewRows, *_hostViewCols);
        _resizeDebouncer.flushNow();
    }
}

std::optional<std::pair<int, int>> TerminalSession::hostViewGrid() const {
    if (_hostViewCols && _hostViewRows) {
        return std::pair{*_hostViewRows, *_hostViewCols};
    }
    return std::nullopt;
}

void TerminalSession::onTurnState(TerminalTurnState state) {
    // Only a step from running to waiting raises the notification; going from unknown to waiting
    // does not. Later states leave it pending until it is acknowledged.
    if (_turnState == TerminalTurnState::running && state == TerminalTurnState::waiting) {
        _waitingNotificationPending = true;
    }
    _turnState = state;
    if (onStatusChanged) {
        onStatusChanged();
    }
}

// Returns true when a notification was pending, which also means onStatusChanged has been called
// if set; the manager's setActive uses this to avoid notifying twice.
bool TerminalSession::acknowledgeWaitingNotification() {
    if (!_waitingNotificationPending) {
        return false;
    }
    _waitingNotificationPending = false;
    if (onStatusChanged) {
        onStatusChanged();
    }
    return true;
}

// Changes the fields without telling anyone; the manager's setHolder compares the old values and
// runs the listeners.
void TerminalSession::setHolder(const QString& holder, bool isExplicit) {
    _holder = holder;
    _holderExplicit = isExplicit;
}

std::optional<pid_t> TerminalSession::pid() const {
    return _pty ? std::optional(_pty->pid()) : std::nullopt;
}

std::optional<QString> TerminalSession::_parseCwd(const QString& text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    QString path = text;
    const QUrl url(text, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("file")) {
        path = url.path(QUrl::FullyDecoded);
    }
    // The length test keeps a lone quote character from matching as both the opening and the
    // closing quote.
    if (path.size() >= 2 && path.startsWith(QLatin1Char('"')) && path.endsWith(QLatin1Char('"'))) {
        path = path.mid(1, path.size() - 2);
    }
    return path.isEmpty() ? std::nullopt : std::optional(path);
}

std::optional<QString> TerminalSession::displayCwd() const {
    if (!_cwd) {
        return std::nullopt;
    }
    const QString home = _homeDirectory();
    if (*_cwd == home) {
        return QStringLiteral("~");
    }
    // The slash is part of the comparison so that only real subdirectories match: with home
    // /home/ann, /home/ann/src becomes ~/src while /home/anna stays whole.
    if (_cwd->startsWith(home + QLatin1Char('/'))) {
        return QStringLiteral("~/") + _cwd->mid(home.size() + 1);
    }
    return _cwd;
}

void TerminalSession::dispose() {
    // Set first, so that calls coming back in during the teardown return at once.
    if (std::exchange(_disposed, true)) {
        return;
    }
    _resizeDebouncer.dispose();
    // Done while _pty is still set, so that a withheld acknowledgement can reach the process.
    _outputBatcher.dispose();
    if (_pty) {
        _pty->setHandlers({});
    }
    _controller.dispose();
    // Moved out before the kill, so callbacks that test _pty already find it null.
    if (auto pty = std::move(_pty)) {
        pty->kill();
    }
    _output.close();
}

} // namespace zib
