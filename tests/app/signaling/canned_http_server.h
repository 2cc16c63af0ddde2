/*
 * Collects each connection's bytes until the header is complete, notes the request line, then
 * either writes the canned response and closes or parks the socket until answerHeld(). All of it
 * runs from Qt signals, so the test has to keep the event loop turning while it waits for a
 * request.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
        // No port is given, so the system picks a free one; url() reads it back.
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost));
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = _server.nextPendingConnection();
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, buffer] {
                *buffer += socket->readAll();
                // A header may arrive in several pieces; the blank line marks its end.
                if (!buffer->contains("\r\n\r\n")) {
                    return;
                }
                requestLine = QString::fromLatin1(buffer->left(buffer->indexOf("\r\n")));
                ++requests;
                buffer->clear();
                // Read for each request, so a test can change the response between two of them.
                if (response) {
                    answer(*socket);
                } else {
                    _held.push_back(socket);
                }
            });
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

    // Answers the requests held so far with response; false when none was
    // still open.
    bool answerHeld() {
        bool answered = false;
        // The list is emptied first, so each socket gets one chance; set response before calling.
        for (const QPointer<QTcpSocket>& socket : std::exchange(_held, {})) {
            // The QPointer is null once the socket is deleted, and the state check skips clients
            // that have hung up.
            if (socket && socket->state() == QAbstractSocket::ConnectedState && response) {
                answer(*socket);
                answered = true;
            }
        }
        return answered;
    }

    std::optional<Response> response;
    QString requestLine; // the last one's
    int requests = 0;

private:
    void answer(QTcpSocket& socket) {
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(response->status) + " X\r\n";
        if (!response->contentType.isEmpty()) {
            reply += "Content-Type: " + response->contentType + "\r\n";
        }
        reply += "Content-Length: " + QByteArray::number(response->body.size()) +
                 "\r\nConnection: close\r\n\r\n" + response->body;
        socket.write(reply);
        // Qt closes only after the pending bytes are written, so the reply is not cut short.
        socket.disconnectFromHost();
    }

    QTcpServer _server;
    std::vector<QPointer<QTcpSocket>> _held;
};

} // namespace zibtest
