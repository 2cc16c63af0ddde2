#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace zibbench {

// An sshd of our own for the reference figures of the terminal benchmarks: a
// throwaway host key and client key in a temporary directory, listening on a
// loopback port, accepting only that client key for the current user. Stopped
// with the object.
class PrivateSshd {
public:
    PrivateSshd();
    ~PrivateSshd();
    PrivateSshd(const PrivateSshd&) = delete;
    PrivateSshd& operator=(const PrivateSshd&) = delete;

    // Makes the keys and starts the daemon; false (with why()) when it cannot
    // run here (no sshd installed, no free port).
    bool start();
    const QString& why() const { return _why; }

    // The arguments of ssh that run command on this daemon; tty asks for a
    // pseudo-terminal on the far side.
    QStringList sshArguments(const QString& command, bool tty = false) const;

private:
    bool run(const QString& program, const QStringList& arguments);

    QTemporaryDir _dir;
    QProcess _daemon;
    quint16 _port = 0;
    QString _why;
};

} // namespace zibbench
