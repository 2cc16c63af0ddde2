#pragma once

#include "tools/relay/pairing_broker.h"
#include "tools/relay/signaling_router.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>

class QTcpServer;
class QWebSocketServer;

namespace zib::relay {

class ConnectionLimiter;
class HttpConnection;
struct HttpRequest;

struct RelayOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8765;
    QString tlsCertificateFile; // with tlsKeyFile: serve https and wss
    QString tlsKeyFile;
    PairingLimits pairing;
    RouterLimits signaling;
    int maxConnections = 4096;
    int maxConnectionsPerSource = 128;
};

// The relay: one listening port for both endpoints. Every accepted connection
// starts as HTTP; a WebSocket upgrade of "/v0/ws" goes to the WebSocket server
// and then to the signaling router, a request under "/v0/pairing/" to the
// pairing broker. Connections past the limits in total or per source are
// closed as they are accepted, and requests a browser sends for another site
// (with an Origin header) are refused. When accepting fails for want of
// descriptors, accepting pauses for a moment instead of failing again at once.
// Created by zib-relay's main.
class RelayServer : public QObject {
    Q_OBJECT
public:
    explicit RelayServer(RelayOptions options, QObject* parent = nullptr);
    ~RelayServer() override;

    // Starts listening; on failure returns false and sets error.
    bool listen(QString* error);
    // The base address clients use, e.g. "http://127.0.0.1:8765".
    QUrl baseUrl() const;

private:
    bool setUpTls(QString* error);
    void onNewConnection();
    void onAcceptError(QAbstractSocket::SocketError error);
    void route(HttpConnection* connection, const HttpRequest& request);

    RelayOptions _options;
    QTcpServer* _server = nullptr;
    ConnectionLimiter* _limiter;
    QTimer _resumeAccepting;
    bool _acceptFailing = false;
    QWebSocketServer* _webSockets;
    SignalingRouter* _router;
    PairingBroker* _pairing;
};

} // namespace zib::relay
