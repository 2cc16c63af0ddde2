#pragma once

#include "tools/relay/http_request.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <nlohmann/json.hpp>

class QTcpSocket;

namespace zib::relay {

// One accepted connection of the relay's HTTP side. It reads a single request
// within fixed limits, leaves the head of a WebSocket upgrade unread in the
// socket (the WebSocket server reads it again), and writes exactly one JSON
// response before closing. Created by the relay server for every accepted
// socket; the pairing broker keeps it open while a host waits. Deletes itself
// once its socket is closed or handed over.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    HttpConnection(QTcpSocket* socket, QObject* parent);
    ~HttpConnection() override;

    QString peer() const { return _peer; }
    QHostAddress peerAddress() const { return _peerAddress; }
    // True until a response is written or the peer goes away.
    bool isOpen() const;

    // Writes the response and closes the connection once it is sent. Only the
    // first call has an effect.
    void respond(int status, const nlohmann::json& body, const HttpHeaders& extraHeaders = {});
    // A JSON error object {"error": {"code", "message"}}.
    void respondError(int status, const QString& code, const QString& message,
                      const HttpHeaders& extraHeaders = {});

    // Hands the socket, with the upgrade request still unread, to the caller,
    // who becomes its owner.
    QTcpSocket* releaseSocket();

signals:
    // The whole request has arrived (for an upgrade: its head, still unread).
    void requestReceived(zib::relay::HttpConnection* connection, const zib::relay::HttpRequest& request);
    // The peer went away before a response was written.
    void closed(zib::relay::HttpConnection* connection);

private:
    enum class Stage { ReadingHead, ReadingBody, Handled, Responded };

    void onReadyRead();
    void readHead();
    void readBody();
    void onDisconnected();
    void finishReading();

    QTcpSocket* _socket;
    QString _peer;
    QHostAddress _peerAddress;
    Stage _stage = Stage::ReadingHead;
    HttpRequest _request;
    qsizetype _bodyLength = 0;
    QTimer _requestTimer;
};

} // namespace zib::relay
