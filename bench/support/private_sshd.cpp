#include "bench/support/private_sshd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace zibbench {

namespace {

// An absolute path, because sshd re-executes itself and refuses to run when called by a bare name.
const QString kSshd = QStringLiteral("/usr/sbin/sshd");

// Listening on port 0 makes the system choose an unused port. The probe closes on return, which
// frees that number for the daemon to bind; 0 means listening failed.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return probe.serverPort();
}

} // namespace

PrivateSshd::PrivateSshd() = default;

PrivateSshd::~PrivateSshd() {
    // This runs before the members are destroyed, so the daemon gets its chance to exit while the
    // keys and config in _dir still exist.
    if (_daemon.state() != QProcess::NotRunning) {
        _daemon.terminate();
        _daemon.waitForFinished(3000);
    }
}

bool PrivateSshd::run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // Also false when the program could not be started at all, so a missing tool ends here too.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        _why = program + QStringLiteral(" failed: ") + QString::fromUtf8(process.readAllStandardError());
        return false;
    }
    return true;
}

bool PrivateSshd::start() {
    if (!QFile::exists(kSshd)) {
        _why = QStringLiteral("no sshd at ") + kSshd + QStringLiteral(" (scripts/setup installs it)");
        return false;
    }
    const QDir dir(_dir.path());
    const QString hostKey = dir.filePath(QStringLiteral("host_key"));
    const QString clientKey = dir.filePath(QStringLiteral("client_key"));
    for (const QString& key : {hostKey, clientKey}) {
        if (!run(QStringLiteral("ssh-keygen"),
                 {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                  QString(), QStringLiteral("-f"), key})) {
            return false;
        }
    }
    // ssh-keygen puts the public half beside the private key, and that one line already is a
    // complete authorized_keys file.
    QFile::copy(clientKey + QStringLiteral(".pub"), dir.filePath(QStringLiteral("authorized_keys")));
    // The privilege separation directory the daemon insists on.
    QDir().mkpath(QStringLiteral("/run/sshd"));

    _port = freeLoopbackPort();
    if (_port == 0) {
        _why = QStringLiteral("no free loopback port");
        return false;
    }
    const QString config = dir.filePath(QStringLiteral("sshd_config"));
    QFile file(config);
    file.open(QIODevice::WriteOnly);
    // StrictModes is off because sshd would otherwise judge the key file by the permissions of the
    // directories above it, here a temporary folder. The three paths share one arg() call, so a
    // "%1" inside a path is not substituted again.
    file.write(QStringLiteral("Port %1\n"
                              "ListenAddress 127.0.0.1\n"
                              "HostKey %2\n"
                              "AuthorizedKeysFile %3\n"
                              "PidFile %4\n"
                              "StrictModes no\n"
                              "UsePAM no\n"
                              "PasswordAuthentication no\n"
                              "KbdInteractiveAuthentication no\n"
                              "PermitRootLogin prohibit-password\n"
                              "AcceptEnv LANG\n")
                   .arg(_port)
                   .arg(hostKey, dir.filePath(QStringLiteral("authorized_keys")),
                        dir.filePath(QStringLiteral("sshd.pid")))
                   .toUtf8());
    // Flushes the buffered text to disk before sshd reads it.
    file.close();
    _daemon.setProcessChannelMode(QProcess::MergedChannels);
    // With -D the daemon stays in the foreground as our direct child, so state() and terminate()
    // act on it; -e sends its log to stderr, which the failure message below reads.
    _daemon.start(kSshd, {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), config});
    if (!_daemon.waitForStarted(5000)) {
        _why = QStringLiteral("sshd did not start");
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    // A started process is not yet a listening one, hence the repeated connection attempts.
    while (waited.elapsed() < 10000) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _port);
        if (socket.waitForConnected(200)) {
            return true;
        }
        // A daemon that has already exited, say over its config, will never listen, so the rest of
        // the 10 s is not waited out.
        if (_daemon.state() == QProcess::NotRunning) {
            break;
        }
        QThread::msleep(50);
    }
    _why = QStringLiteral("sshd did not listen: ") + QString::fromUtf8(_daemon.readAll());
    return false;
}

QStringList PrivateSshd::sshArguments(const QString& command, bool tty) const {
    QStringList arguments{QStringLiteral("-F"), QStringLiteral("/dev/null"),
                          QStringLiteral("-p"), QString::number(_port),
                          QStringLiteral("-i"), QDir(_dir.path()).filePath(QStringLiteral("client_key")),
                          QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
                          QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"),
                          QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR"),
                          QStringLiteral("-o"), QStringLiteral("BatchMode=yes")};
    // Doubled, since a single -t gives no terminal when ssh's own stdin is not one.
    if (tty) {
        arguments << QStringLiteral("-tt");
    }
    arguments << QStringLiteral("127.0.0.1") << command;
    return arguments;
}

} // namespace zibbench
