#pragma once

#include "tests/support/wait_until.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <chrono>

namespace zibtest {

// Stops process with SIGTERM, killing it when it has not ended within grace;
// appends what it printed last to output. Its exit code; -1 when it crashed
// or had to be killed.
inline int terminateProcess(QProcess& process, QString& output,
                            std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(static_cast<int>(grace.count()))) {
            process.kill();
            process.waitForFinished(10000);
            return -1;
        }
        output += QString::fromUtf8(process.readAll());
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Runs the real zib-relay on a loopback port the system picks, for tests that
// need a signaling server. start() waits for the relay's "listening on" line
// and takes the address from it; the destructor stops the relay with SIGTERM.
// A test target that uses it calls zib_test_uses_relay(<target>) in CMake,
// which builds the relay first and defines ZIB_RELAY_BINARY.
class RelayProcess {
public:
#ifdef ZIB_RELAY_BINARY
    static QString defaultBinary() {
        return QStringLiteral(ZIB_RELAY_BINARY);
    }
#else
    static QString defaultBinary() {
        return QStringLiteral("zib-relay");
    }
#endif

    // extraArguments follow "--listen 127.0.0.1 --port 0" and may override them
    // (e.g. {"--pairing-timeout", "1"}).
    explicit RelayProcess(QStringList extraArguments = {}, QString binary = defaultBinary())
        : _arguments(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--port"), QStringLiteral("0")} +
                     extraArguments)
        , _binary(std::move(binary)) {
        _process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&_process, &QProcess::readyRead,
                         [this] { _output += QString::fromUtf8(_process.readAll()); });
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;
    ~RelayProcess() {
        stop();
    }

    // Starts the relay and waits for its listening line. False when it does
    // not come (output() then says why).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        static const QRegularExpression kListening(QStringLiteral("zib-relay listening on (\\S+)\n"));
        _process.start(_binary, _arguments);
        QRegularExpressionMatch match;
        (void)waitUntil(
            [&] {
                match = kListening.match(_output);
                return match.hasMatch() || _process.state() == QProcess::NotRunning;
            },
            timeout);
        if (!match.hasMatch()) {
            return false;
        }
        _baseUrl = QUrl(match.captured(1));
        return _baseUrl.isValid() && _baseUrl.port() > 0;
    }

    quint16 port() const {
        return static_cast<quint16>(_baseUrl.port());
    }
    // "http://127.0.0.1:PORT" ("https" when started with TLS): what ZIB_SERVER_URL takes.
    QUrl baseUrl() const {
        return _baseUrl;
    }
    // "ws://127.0.0.1:PORT/v0/ws" ("wss" with TLS).
    QUrl webSocketUrl() const {
        QUrl url = _baseUrl;
        url.setScheme(_baseUrl.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                                  : QStringLiteral("ws"));
        url.setPath(QStringLiteral("/v0/ws"));
        return url;
    }

    // Everything the relay printed so far (standard output and error).
    QString output() const {
        return _output;
    }

    // Runs the event loop until the relay's output contains text.
    bool waitForOutput(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil([&] { return _output.contains(text); }, timeout);
    }

    // Kills the relay with SIGKILL, as a crash would: no close frames, the
    // kernel drops its connections.
    void kill() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }

    // Stops the relay with SIGTERM and returns its exit code; -1 when it
    // crashed or had to be killed.
    int stop() {
        return terminateProcess(_process, _output);
    }

private:
    QStringList _arguments;
    QString _binary;
    QString _output; // declared before the process, whose output handler writes it
    QUrl _baseUrl;
    QProcess _process;
};

} // namespace zibtest
