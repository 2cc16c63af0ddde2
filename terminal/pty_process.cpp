#include "terminal/pty_process.h"

#include "terminal/terminal_size.h"

#include <QDir>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zib::terminal {

namespace {

// One wakeup of the read notifier reads at most this much while the consumer
// keeps acknowledging at once, so other events still get their turn.
constexpr qsizetype kReadBudgetPerWakeup = 256 * 1024;
// The search path execvp would use when the environment has no PATH.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString pathValue(const PtyProcess::Environment& environment) {
    for (const auto& [name, value] : environment) {
        if (name == QLatin1String("PATH")) {
            return value;
        }
    }
    return QString::fromLatin1(kDefaultSearchPath);
}

// The file to exec: a name with a slash as it is, otherwise the first
// executable regular file of that name on the environment's search path.
std::optional<QString> resolveExecutable(const QString& executable,
                                         const PtyProcess::Environment& environment) {
    if (executable.contains(QLatin1Char('/'))) {
        return executable;
    }
    for (const QString& dir : pathValue(environment).split(QLatin1Char(':'))) {
        const QFileInfo candidate(QDir(dir.isEmpty() ? QStringLiteral(".") : dir), executable);
        if (candidate.isFile() && candidate.isExecutable()) {
            return candidate.filePath();
        }
    }
    return std::nullopt;
}

// NUL-terminated strings and the pointer array execve wants, built before the
// fork: the child may only make async-signal-safe calls.
struct CStringArray {
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    void finish() {
        for (auto& s : storage) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
    }
};

// What the child reports through the close-on-exec pipe when it cannot exec.
struct ChildFailure {
    int stage; // 0: chdir, 1: execve
    int error;
};

[[noreturn]] void runChild(const QByteArray& directory, const QByteArray& path, char* const* argv,
                           char* const* envp, int errorPipe) {
    // Ignored signals and the blocked mask survive exec: give the program the defaults.
    for (int sig = 1; sig < NSIG; ++sig) {
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors the host opened without close-on-exec must not leak into the program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

    ChildFailure failure{0, 0};
    if (!directory.isEmpty() && ::chdir(directory.constData()) != 0) {
        failure = {0, errno};
    } else {
        ::execve(path.constData(), argv, envp);
        failure = {1, errno};
    }
    [[maybe_unused]] const auto written = ::write(errorPipe, &failure, sizeof failure);
    ::_exit(127);
}

} // namespace

std::variant<std::unique_ptr<PtyProcess>, QString> PtyProcess::start(const Options& options) {
    const auto path = resolveExecutable(options.executable, options.environment);
    if (!path) {
        return options.executable + QStringLiteral(": ") + errnoText(ENOENT);
    }
    CStringArray argv;
    argv.storage.push_back(QFile::encodeName(options.executable));
    for (const QString& argument : options.arguments) {
        argv.storage.push_back(argument.toUtf8());
    }
    argv.finish();
    CStringArray envp;
    for (const auto& [name, value] : options.environment) {
        envp.storage.push_back((name + QLatin1Char('=') + value).toUtf8());
    }
    envp.finish();
    const QByteArray execPath = QFile::encodeName(*path);
    const QByteArray directory = QFile::encodeName(options.workingDirectory);

    std::array<int, 2> errorPipe{};
    if (::pipe2(errorPipe.data(), O_CLOEXEC) != 0) {
        return QStringLiteral("pipe: ") + errnoText(errno);
    }
    winsize size{};
    size.ws_row = static_cast<unsigned short>(boundedRows(options.rows));
    size.ws_col = static_cast<unsigned short>(boundedColumns(options.columns));
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::close(errorPipe[0]);
        runChild(directory, execPath, argv.pointers.data(), envp.pointers.data(), errorPipe[1]);
    }
    const int forkError = errno;
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        return QStringLiteral("forkpty: ") + errnoText(forkError);
    }

    // The pipe closes at the child's exec; a report means it never got there.
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(errorPipe[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        ::close(master);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failure.stage == 0 ? options.workingDirectory + QStringLiteral(": ") + errnoText(failure.error)
                                  : options.executable + QStringLiteral(": ") + errnoText(failure.error);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<PtyProcess>(new PtyProcess(master, pid, options.readAcknowledgement));
}

PtyProcess::PtyProcess(int masterFd, pid_t pid, bool readAcknowledgement)
    : _master(masterFd)
    , _pid(pid)
    , _readAcknowledgement(readAcknowledgement) {
    _readNotifier = std::make_unique<QSocketNotifier>(_master, QSocketNotifier::Read);
    QObject::connect(_readNotifier.get(), &QSocketNotifier::activated, [this] { readAvailable(); });
    _writeNotifier = std::make_unique<QSocketNotifier>(_master, QSocketNotifier::Write);
    _writeNotifier->setEnabled(false);
    QObject::connect(_writeNotifier.get(), &QSocketNotifier::activated, [this] { writePending(); });
    _childWatch = std::make_unique<ChildWatch>(pid, [this](int) { onChildExited(); });
}

PtyProcess::~PtyProcess() {
    closeMaster();
    if (_childWatch && !_childWatch->hasExited()) {
        ::kill(_pid, SIGKILL);
        ChildWatch::reapInBackground(std::move(_childWatch));
    }
}

void PtyProcess::readAvailable() {
    if (_master < 0 || _awaitingAck || _reading) {
        return;
    }
    std::weak_ptr<int> alive = _alive;
    _reading = true;
    qsizetype budget = kReadBudgetPerWakeup;
    while (budget > 0 && !_awaitingAck) {
        QByteArray chunk(kReadChunkSize, Qt::Uninitialized);
        const ssize_t n = ::read(_master, chunk.data(), static_cast<size_t>(chunk.size()));
        if (n > 0) {
            chunk.truncate(n);
            budget -= n;
            _awaitingAck = _readAcknowledgement;
            if (_handlers.onData) {
                _handlers.onData(chunk); // may acknowledge at once
            }
            if (alive.expired()) {
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        _reading = false;
        if (n < 0 && errno == EAGAIN) {
            if (_childExited) {
                finish(); // the child is gone and nothing is left to read
            } else {
                _readNotifier->setEnabled(true);
            }
            return;
        }
        // EOF or EIO: every holder of the terminal's other side has closed it.
        if (n < 0 && errno != EIO && _handlers.onError) {
            _handlers.onError(QStringLiteral("read: ") + errnoText(errno));
            if (alive.expired()) {
                return;
            }
        }
        closeMaster();
        if (_childExited) {
            finish();
        }
        return;
    }
    _reading = false;
    // Out of budget (let other events run first) or waiting for the acknowledgement.
    _readNotifier->setEnabled(!_awaitingAck);
}

void PtyProcess::acknowledgeRead() {
    if (!_awaitingAck) {
        return;
    }
    _awaitingAck = false;
    if (_reading || _master < 0) {
        return; // the read loop goes on by itself
    }
    _readNotifier->setEnabled(true);
    if (_childExited) {
        readAvailable(); // drain what is left, then end
    }
}

void PtyProcess::write(const QByteArray& bytes) {
    if (_master < 0 || bytes.isEmpty()) {
        return;
    }
    if (_writeBuffer.size() - _written + bytes.size() > kMaxWriteBufferBytes) {
        if (!std::exchange(_droppingInput, true) && _handlers.onInputDropped) {
            _handlers.onInputDropped();
        }
        return;
    }
    _writeBuffer += bytes;
    writePending();
}

void PtyProcess::writePending() {
    while (_written < _writeBuffer.size() && _master >= 0) {
        const ssize_t n = ::write(_master, _writeBuffer.constData() + _written,
                                  static_cast<size_t>(_writeBuffer.size() - _written));
        if (n > 0) {
            _written += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The written part goes once it is the larger half, so a long
            // queue is not moved for every small write the terminal takes.
            if (_written > _writeBuffer.size() / 2) {
                _writeBuffer.remove(0, std::exchange(_written, 0));
            }
            _writeNotifier->setEnabled(true);
            return;
        }
        clearWriteBuffer();
        if (_handlers.onError) {
            _handlers.onError(QStringLiteral("write: ") + errnoText(errno));
        }
        return;
    }
    clearWriteBuffer();
    if (_writeNotifier) {
        _writeNotifier->setEnabled(false);
    }
}

std::optional<QString> PtyProcess::resize(int rows, int columns) {
    if (_master < 0) {
        return QStringLiteral("the terminal is closed");
    }
    winsize size{};
    size.ws_row = static_cast<unsigned short>(boundedRows(rows));
    size.ws_col = static_cast<unsigned short>(boundedColumns(columns));
    if (::ioctl(_master, TIOCSWINSZ, &size) != 0) {
        return errnoText(errno);
    }
    return std::nullopt;
}

void PtyProcess::kill() {
    if (_childWatch && !_childWatch->hasExited()) {
        ::kill(_pid, SIGKILL);
    }
}

void PtyProcess::onChildExited() {
    _childExited = true;
    if (_master < 0) {
        finish();
    } else if (!_awaitingAck) {
        readAvailable(); // whatever is still buffered, then the end
    }
}

void PtyProcess::finish() {
    if (std::exchange(_finished, true)) {
        return;
    }
    closeMaster();
    if (auto onExit = _handlers.onExit) {
        onExit(); // may destroy this object
    }
}

void PtyProcess::closeMaster() {
    if (_master < 0) {
        return;
    }
    // This may run inside a notifier's own signal: let the loop delete them.
    for (auto* notifier : {_readNotifier.release(), _writeNotifier.release()}) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    ::close(_master);
    _master = -1;
    clearWriteBuffer();
}

void PtyProcess::clearWriteBuffer() {
    _writeBuffer.clear();
    _written = 0;
    _droppingInput = false;
}

} // namespace zib::terminal
