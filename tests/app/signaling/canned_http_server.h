#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <optional>

namespace zibtest {

// An HTTP server on loopback that answers every request with one canned
// response, or holds it unanswered when none is set.
class CannedHttpServer {
public:
    struct Response {
        int status;
        QByteArray contentType;
        QByteArray body;
    };

    CannedHttpServer() {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost));
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            auto* socket = _server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                _buffer += socket->readAll();
                if (!_buffer.contains("\r\n\r\n")) {
                    return;
                }
                requestLine = QString::fromLatin1(_buffer.left(_buffer.indexOf("\r\n")));
                _buffer.clear();
                if (response) {
                    QByteArray reply = "HTTP/1.1 " + QByteArray::number(response->status) + " X\r\n";
                    if (!response->contentType.isEmpty()) {
                        reply += "Content-Type: " + response->contentType + "\r\n";
                    }
                    reply += "Content-Length: " + QByteArray::number(response->body.size()) +
                             "\r\nConnection: close\r\n\r\n" + response->body;
                    socket->write(reply);
                    socket->disconnectFromHost();
                }
            });
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

    std::optional<Response> response;
    QString requestLine;

private:
    QTcpServer _server;
    QByteArray _buffer;
};

} // namespace zibtest
