// zib-relay: the signaling server for development, tests and self-hosting.
// Parses the options, listens, prints the address it listens on (scripts and
// tests read the port from that line) and runs until SIGINT or SIGTERM.

#include "native/app_shell/quit_on_signal.h"
#include "tools/relay/relay_client.h"
#include "tools/relay/relay_log.h"
#include "tools/relay/relay_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sys/resource.h>

namespace {

using namespace zib::relay;

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "zib-relay: %s\n", qPrintable(message));
    std::exit(2);
}

// A number of seconds above 0, at most a day (fractions allowed).
std::chrono::milliseconds secondsValue(const QCommandLineParser& parser, const QCommandLineOption& option) {
    bool ok = false;
    const double seconds = parser.value(option).toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 24 * 3600) {
        fail(QStringLiteral("--%1 needs a number of seconds above 0, at most a day")
                 .arg(option.names().first()));
    }
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// A whole number from minimum to maximum.
qint64 countValue(const QCommandLineParser& parser, const QCommandLineOption& option, qint64 minimum,
                  qint64 maximum) {
    bool ok = false;
    const qint64 value = parser.value(option).toLongLong(&ok);
    if (!ok || value < minimum || value > maximum) {
        fail(QStringLiteral("--%1 needs a whole number from %2 to %3")
                 .arg(option.names().first(), QString::number(minimum), QString::number(maximum)));
    }
    return value;
}

QCommandLineOption valueOption(const char* name, const char* description, const char* valueName,
                               const char* defaultValue = nullptr) {
    return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                              QString::fromLatin1(valueName),
                              defaultValue ? QString::fromLatin1(defaultValue) : QString());
}

RelayOptions parseOptions(const QCoreApplication& app) {
    constexpr qint64 kMaxCount = 1'000'000;
    const auto listen =
        valueOption("listen", "Address to listen on (default 127.0.0.1).", "ADDRESS", "127.0.0.1");
    const auto port = valueOption("port", "Port (default 8765; 0 picks a free one).", "N", "8765");
    const auto tlsCert = valueOption("tls-cert", "PEM certificate (chain): serve https/wss.", "FILE");
    const auto tlsKey = valueOption("tls-key", "PEM private key of the certificate.", "FILE");
    const auto pairingTimeout =
        valueOption("pairing-timeout", "Seconds a host waits for a phone before getting 408 (default 300).",
                    "SECONDS", "300");
    const auto registerTimeout =
        valueOption("register-timeout",
                    "Seconds a WebSocket has to register before it is closed (default 5).", "SECONDS", "5");
    const auto maxConnections =
        valueOption("max-connections", "Open connections at most (default 4096).", "N", "4096");
    const auto maxPerAddress =
        valueOption("max-connections-per-address", "Open connections from one address at most (default 128).",
                    "N", "128");
    const auto maxQueued = valueOption(
        "max-queued-bytes", "Bytes waiting to be sent to all WebSockets together at most (default 256 MiB).",
        "BYTES", "268435456");
    const auto failuresPerAddress =
        valueOption("pairing-failures-per-address",
                    "Failed pairing lookups a minute from one address (default 10).", "N", "10");
    const auto failuresTotal = valueOption(
        "pairing-failures-total", "Failed pairing lookups a minute from everyone (default 100).", "N", "100");

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signaling and pairing relay for ZIB Host."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({listen, port, tlsCert, tlsKey, pairingTimeout, registerTimeout, maxConnections,
                       maxPerAddress, maxQueued, failuresPerAddress, failuresTotal});
    parser.process(app);

    RelayOptions options;
    if (!options.address.setAddress(parser.value(listen))) {
        fail(QStringLiteral("--listen needs an IP address, not \"%1\"").arg(parser.value(listen)));
    }
    options.port = static_cast<quint16>(countValue(parser, port, 0, 65535));
    options.tlsCertificateFile = parser.value(tlsCert);
    options.tlsKeyFile = parser.value(tlsKey);
    options.pairing.timeout = secondsValue(parser, pairingTimeout);
    options.pairing.failuresPerSource =
        static_cast<int>(countValue(parser, failuresPerAddress, 1, kMaxCount));
    options.pairing.failuresTotal = static_cast<int>(countValue(parser, failuresTotal, 1, kMaxCount));
    options.signaling.registerTimeout = secondsValue(parser, registerTimeout);
    // Room for two of the largest messages, so that one always fits.
    options.signaling.maxQueuedBytesTotal =
        countValue(parser, maxQueued, 2 * kMaxMessageBytes, std::numeric_limits<qint64>::max());
    options.maxConnections = static_cast<int>(countValue(parser, maxConnections, 1, kMaxCount));
    options.maxConnectionsPerSource = static_cast<int>(countValue(parser, maxPerAddress, 1, kMaxCount));
    return options;
}

// Descriptors kept for what is not a connection: the listening socket,
// standard streams, the event loop's own, TLS and log files, and the one an
// accepted connection holds before the limiter turns it away.
constexpr rlim_t kReservedDescriptors = 64;

// Lets the process open as many descriptors as its hard limit allows (each
// connection holds one) and returns how many connections that leaves room for.
// Keeping the connection cap below it means accepting never fails for want
// of descriptors: a flood is turned away by the cap instead.
rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return RLIM_INFINITY;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            std::fprintf(stderr, "zib-relay: cannot raise the descriptor limit: %s\n", std::strerror(errno));
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return RLIM_INFINITY;
    }
    return limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors
                                                     : limit.rlim_cur / 2;
}

} // namespace

int main(int argc, char** argv) {
    const rlim_t connectionRoom = raiseDescriptorLimit();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zib-relay"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIB_VERSION));

    RelayOptions options = parseOptions(app);
    if (connectionRoom < static_cast<rlim_t>(options.maxConnections)) {
        std::fprintf(stderr, "zib-relay: the descriptor limit leaves room for %llu connections, not %d\n",
                     static_cast<unsigned long long>(connectionRoom), options.maxConnections);
        options.maxConnections = static_cast<int>(connectionRoom);
    }
    auto server = std::make_unique<RelayServer>(std::move(options));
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
