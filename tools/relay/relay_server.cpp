/*
 * Takes each accepted connection from the listening socket to one of two services. It is admitted
 * or aborted, wrapped as an HTTP connection, and its request goes to route, which hands the socket
 * to the WebSocket server, passes the request to the pairing broker or answers with an error. The
 * WebSocket server does not listen itself: it gets sockets from route and gives finished ones to
 * the signaling router. listen creates the TCP or TLS server, so it has to succeed before baseUrl
 * is called.
 */
#include "tools/relay/relay_server.h"

#include "tools/relay/connection_limiter.h"
#include "tools/relay/http_connection.h"
#include "tools/relay/relay_log.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <utility>

namespace zib::relay {

namespace {

using namespace std::chrono_literals;

const QString kSource = QStringLiteral("Relay");
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = 250ms;
const QString kWebSocketPath = QStringLiteral("/v0/ws");
const QString kPairingPrefix = QStringLiteral("/v0/pairing/");

// The first key in file that Qt can read, trying the common algorithms.
QSslKey readPrivateKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray pem = file.readAll();
    // QSslKey has to be told the algorithm and is null when the data does not fit it, so the same
    // bytes are tried with each. A file that cannot be opened gives a null key too, and the caller
    // reports both cases alike.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) {
            return key;
        }
    }
    return {};
}

} // namespace

RelayServer::RelayServer(RelayOptions options, QObject* parent)
    : QObject(parent)
    , _options(std::move(options))
    , _limiter(new ConnectionLimiter(_options.maxConnections, _options.maxConnectionsPerSource, this))
    , _webSockets(new QWebSocketServer(QStringLiteral("zib-relay"), QWebSocketServer::NonSecureMode, this))
    , _router(new SignalingRouter(_options.signaling, this))
    , _pairing(new PairingBroker(_options.pairing, this)) {
    _resumeAccepting.setSingleShot(true);
    // The server does not exist yet here. The timer is started only by onAcceptError, which is
    // connected once listen has created it.
    connect(&_resumeAccepting, &QTimer::timeout, this, [this] { _server->resumeAccepting(); });
    // The WebSocket server's non-secure mode serves wss as well: under TLS, the sockets it is
    // handed are already encrypted by the QSslServer.
    connect(_webSockets, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = _webSockets->nextPendingConnection()) {
            _router->addConnection(socket);
        }
    });
}

RelayServer::~RelayServer() {
    // Closed while the router still hears them, the connections' sockets are
    // released the regular way (some only by a deferred delete).
    _router->closeAll();
    // Needed here because the broker's destructor answers nobody: without this call, waiting hosts
    // would not get their 503.
    _pairing->closeAll();
}

bool RelayServer::listen(QString* error) {
    // One of the two files is enough to choose TLS, so that a forgotten second option ends in an
    // error from setUpTls and not in a relay that quietly serves plain HTTP.
    const bool tls = !_options.tlsCertificateFile.isEmpty() || !_options.tlsKeyFile.isEmpty();
    if (tls) {
        if (!setUpTls(error)) {
            return false;
        }
    } else {
        _server = new QTcpServer(this);
    }
    // This signal comes once a connection is in the pending queue, which for a QSslServer is after
    // the TLS handshake.
    connect(_server, &QTcpServer::pendingConnectionAvailable, this, &RelayServer::onNewConnection);
    connect(_server, &QTcpServer::acceptError, this, &RelayServer::onAcceptError);
    if (!_server->listen(_options.address, _options.port)) {
        *error = QStringLiteral("cannot listen on %1 port %2: %3")
                     .arg(_options.address.toString())
                     .arg(_options.port)
                     .arg(_server->errorString());
        return false;
    }
    return true;
}

bool RelayServer::setUpTls(QString* error) {
    if (_options.tlsCertificateFile.isEmpty() || _options.tlsKeyFile.isEmpty()) {
        *error = QStringLiteral("--tls-cert and --tls-key go together");
        return false;
    }
    // The chain is used in file order, so the server's own certificate has to come first.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(_options.tlsCertificateFile);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no certificate in %1").arg(_options.tlsCertificateFile);
        return false;
    }
    const QSslKey key = readPrivateKey(_options.tlsKeyFile);
    if (key.isNull()) {
        *error = QStringLiteral("no readable private key in %1").arg(_options.tlsKeyFile);
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    auto* server = new QSslServer(this);
    server->setSslConfiguration(configuration);
    // A connection whose handshake fails does not reach onNewConnection, so this is where it gets
    // logged.
    connect(server, &QSslServer::errorOccurred, this, [](QSslSocket* socket, QAbstractSocket::SocketError) {
        relayLog(QStringLiteral("TLS connection from %1 failed: %2")
                     .arg(socket->peerAddress().toString(), socket->errorString()),
                 kSource);
    });
    // Assigned last, so that a failed setup leaves the pointer null.
    _server = server;
    return true;
}

// Address and port are read from the listening server, not from the options: with port 0 the
// result holds the port the system chose.
QUrl RelayServer::baseUrl() const {
    QUrl url;
    url.setScheme(qobject_cast<QSslServer*>(_server) ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(_server->serverAddress().toString());
    url.setPort(_server->serverPort());
    return url;
}

void RelayServer::onNewConnection() {
    // An accepted connection ends a run of failures, so the next failure is logged again.
    _acceptFailing = false;
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
        if (!_limiter->admit(socket)) {
            socket->abort();
            // The socket would otherwise stay alive as a child of the server until the relay ends.
            socket->deleteLater();
            continue;
        }
        auto* connection = new HttpConnection(socket, this);
        connect(connection, &HttpConnection::requestReceived, this, &RelayServer::route);
    }
}

void RelayServer::onAcceptError(QAbstractSocket::SocketError error) {
    // A pause is already running; starting the timer again would only lengthen it.
    if (_resumeAccepting.isActive()) {
        return;
    }
    // The failed connection stays in the listen queue, so the listening socket
    // stays readable: trying again at once would fail again at once.
    _server->pauseAccepting();
    _resumeAccepting.start(kAcceptPause);
    // Sets the flag and tests its old value in one step. If descriptors are short for ten seconds,
    // accepting pauses about 40 times, but only the first failure writes a line.
    if (std::exchange(_acceptFailing, true)) {
        return; // said once until a connection is accepted again
    }
    relayLog(QStringLiteral("Cannot accept connections (%1, error %2): pausing for %3 ms")
                 .arg(_server->errorString(), QString::number(error),
                      QString::number(std::chrono::milliseconds(kAcceptPause).count())),
             kSource);
}

void RelayServer::route(HttpConnection* connection, const HttpRequest& request) {
    // Tested before the path, so it covers both endpoints. Browsers send Origin with a WebSocket
    // handshake, while programs that are not browsers usually leave it out.
    if (request.headers.count("origin") > 0) {
        relayLog(
            QStringLiteral("Refused a browser request from another site (from %1)").arg(connection->peer()),
            kSource);
        connection->respondError(403, QStringLiteral("origin_not_allowed"),
                                 QStringLiteral("Requests from web pages are not accepted"));
    } else if (request.path == kWebSocketPath) {
        if (request.isWebSocketUpgrade()) {
            // The WebSocket server takes the socket over and does the handshake; the result
            // arrives through newConnection. The HTTP connection has given its socket away and
            // must not be used to answer after this.
            _webSockets->handleConnection(connection->releaseSocket());
        } else {
            connection->respondError(426, QStringLiteral("upgrade_required"),
                                     QStringLiteral("This address takes WebSocket connections"));
        }
    } else if (request.path.startsWith(kPairingPrefix)) {
        // The rest of the path is the code, unchecked: "/v0/pairing/ABCDEF" gives "ABCDEF", and
        // the bare prefix gives an empty text, which the broker does not accept as a code.
        _pairing->handle(connection, request, request.path.mid(kPairingPrefix.size()));
    } else {
        relayLog(
            QStringLiteral("No endpoint at %1 (from %2)").arg(printable(request.path), connection->peer()),
            kSource);
        connection->respondError(404, QStringLiteral("not_found"), QStringLiteral("No such endpoint"));
    }
}

} // namespace zib::relay
