#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>

class QTcpServer;
class QWebSocketServer;

namespace zib::relay {

class HttpConnection;
class PairingBroker;
class SignalingRouter;
struct HttpRequest;

struct RelayOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8765;
    QString tlsCertificateFile; // with tlsKeyFile: serve https and wss
    QString tlsKeyFile;
    std::chrono::milliseconds pairingTimeout = std::chrono::minutes(5);
};

// The relay: one listening port for both endpoints. Every accepted connection
// starts as HTTP; a WebSocket upgrade of "/v0/ws" goes to the WebSocket server
// and then to the signaling router, a request under "/v0/pairing/" to the
// pairing broker. Created by zib-relay's main.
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
    void route(HttpConnection* connection, const HttpRequest& request);

    RelayOptions _options;
    QTcpServer* _server = nullptr;
    QWebSocketServer* _webSockets;
    SignalingRouter* _router;
    PairingBroker* _pairing;
};

} // namespace zib::relay
