#pragma once

#include "terminal/child_watch.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zib::terminal {

// A program running on a pseudo-terminal (forkpty). Output arrives as events on
// the main loop through a socket notifier on the master side; with read
// acknowledgement on, the next chunk is read only after acknowledgeRead(), so a
// slow consumer holds the program back instead of piling up its output. The
// child is reaped when it exits (or in the background after the process object
// is gone), so it never stays a zombie. Created by a terminal session; main
// thread only.
class PtyProcess {
public:
    using Environment = std::vector<std::pair<QString, QString>>;

    struct Options {
        QString executable; // a path, or a name looked up in the environment's PATH
        QStringList arguments;
        int columns = 80;
        int rows = 24;
        Environment environment; // the child's whole environment
        QString workingDirectory;
        bool readAcknowledgement = true;
    };

    struct Handlers {
        std::function<void(const QByteArray&)> onData;
        std::function<void()> onExit; // output has ended: the child exited and its output was read
        std::function<void(const QString&)> onError;
        // Input was dropped because the program left kMaxWriteBufferBytes
        // unread: once per burst, which ends when the program has read all
        // that was queued.
        std::function<void()> onInputDropped;
    };

    // Largest chunk handed to onData.
    static constexpr qsizetype kReadChunkSize = 16 * 1024;
    // Input queued for a program that does not read it: twice the largest
    // message a phone can have reassembled, far beyond typing or a paste.
    static constexpr qsizetype kMaxWriteBufferBytes = 16 << 20;

    // Starts the program; no shell is involved, the arguments are passed as
    // they are. A program that cannot be found, a working directory that
    // cannot be entered or a failed exec is reported as the error text.
    static std::variant<std::unique_ptr<PtyProcess>, QString> start(const Options& options);

    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    pid_t pid() const { return _pid; }

    // Replaces the handlers; empty handlers unsubscribe.
    void setHandlers(Handlers handlers) { _handlers = std::move(handlers); }

    void acknowledgeRead();
    // Queues bytes for the child's input; what the terminal does not take at
    // once is written as it drains. Bytes that would make the queue exceed
    // kMaxWriteBufferBytes are dropped whole.
    void write(const QByteArray& bytes);
    // Sides are bounded to 1 .. the terminal maximum (terminal_size.h), at
    // start too. The error text when the size could not be changed.
    std::optional<QString> resize(int rows, int columns);
    // Terminates the child (it is still reaped afterwards).
    void kill();

private:
    PtyProcess(int masterFd, pid_t pid, bool readAcknowledgement);

    void readAvailable();
    void writePending();
    void clearWriteBuffer();
    void onChildExited();
    void finish();
    void closeMaster();

    int _master;
    pid_t _pid;
    bool _readAcknowledgement;
    Handlers _handlers;
    std::unique_ptr<QSocketNotifier> _readNotifier;
    std::unique_ptr<QSocketNotifier> _writeNotifier;
    std::unique_ptr<ChildWatch> _childWatch;
    QByteArray _writeBuffer;
    qsizetype _written = 0; // the start of _writeBuffer the terminal has taken
    bool _droppingInput = false;
    bool _awaitingAck = false;
    bool _reading = false;
    bool _childExited = false;
    bool _finished = false;
    std::shared_ptr<int> _alive = std::make_shared<int>(0); // lets handlers destroy this object safely
};

} // namespace zib::terminal
