// zib-relay: the signaling server for development, tests and self-hosting.
// Parses the options, listens, prints the address it listens on (scripts and
// tests read the port from that line) and runs until SIGINT or SIGTERM.

#include "native/app_shell/quit_on_signal.h"
#include "tools/relay/relay_log.h"
#include "tools/relay/relay_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace zib::relay;

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "zib-relay: %s\n", qPrintable(message));
    std::exit(2);
}

RelayOptions parseOptions(const QCoreApplication& app) {
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                    QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port (default 8765; 0 picks a free one)."),
                                  QStringLiteral("N"), QStringLiteral("8765"));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                                     QStringLiteral("PEM certificate (chain): serve https/wss."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"),
                                    QStringLiteral("PEM private key of the certificate."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption pairingTimeout(
        QStringLiteral("pairing-timeout"),
        QStringLiteral("Seconds a host waits for a phone before getting 408 (default 300)."),
        QStringLiteral("SECONDS"), QStringLiteral("300"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signaling and pairing relay for ZIB Host."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({listen, port, tlsCert, tlsKey, pairingTimeout});
    parser.process(app);

    RelayOptions options;
    if (!options.address.setAddress(parser.value(listen))) {
        fail(QStringLiteral("--listen needs an IP address, not \"%1\"").arg(parser.value(listen)));
    }
    bool ok = false;
    const uint portNumber = parser.value(port).toUInt(&ok);
    if (!ok || portNumber > 65535) {
        fail(QStringLiteral("--port needs a number from 0 to 65535"));
    }
    options.port = static_cast<quint16>(portNumber);
    const double seconds = parser.value(pairingTimeout).toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 24 * 3600) {
        fail(QStringLiteral("--pairing-timeout needs a number of seconds above 0, at most a day"));
    }
    options.pairingTimeout = std::chrono::milliseconds(std::llround(seconds * 1000));
    options.tlsCertificateFile = parser.value(tlsCert);
    options.tlsKeyFile = parser.value(tlsKey);
    return options;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zib-relay"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIB_VERSION));

    auto server = std::make_unique<RelayServer>(parseOptions(app));
    QString error;
    if (!server->listen(&error)) {
        std::fprintf(stderr, "zib-relay: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("zib-relay listening on %s\n", qPrintable(server->baseUrl().toString()));
    std::fflush(stdout);

    zib::QuitOnSignal quitOnSignal;
    const int status = app.exec();
    relayLog(QStringLiteral("Stopping"), QStringLiteral("Relay"));
    // Closing the connections leaves some of Qt's socket objects to a deferred
    // delete; run those before the application object goes.
    server.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
