/*
 * Implements pairing and the reachability check. pair posts this phone's identity to the server's
 * pairing endpoint and, on a good answer, stores the named host in PhoneState. ping opens
 * signaling to that stored host, so it depends on an earlier pairing. Both are coroutines that
 * wait on the Qt event loop, print through say and fail, and return 0 on success.
 */
#include "tools/phone/phone_commands.h"

#include "protocol/envelope.h"
#include "tools/phone/phone_output.h"
#include "tools/phone/phone_signaling.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroWebSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QWebSocket>

namespace zibphone {

using namespace zib::protocol;

namespace {
std::string str(const QString& text) {
    return text.toStdString();
}
} // namespace

QCoro::Task<int> pair(PhoneState& state, QString serverUrl, QString code, QString name) {
    // Normalized because it becomes part of the URL path: " ab12-cd34 " is sent as "AB12CD34".
    code = code.remove(QLatin1Char('-')).trimmed().toUpper();
    const PhoneIdentity me = state.identity(name);
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(serverUrl + QStringLiteral("/v0/pairing/") + code));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const nlohmann::json body{{"ios_device_id", str(me.deviceId)},
                              {"user_public_key", str(me.publicKeyBase64())},
                              {"device_name", str(me.name)}};
    QNetworkReply* reply = network.post(request, QByteArray::fromStdString(body.dump()));
    // The wait ends after 30 seconds even if nothing came. Its result is not needed: a request
    // without a response has no status attribute, so status reads as 0 and takes the failure
    // branch.
    auto finishing = qCoro(reply).waitForFinished(std::chrono::seconds(30));
    co_await finishing;
    // Deletion is deferred to the event loop, so the reads below still have a valid reply.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray content = reply->readAll();
    // With exceptions turned off, a body that is not JSON gives a discarded value, which fails
    // is_object() below.
    const auto answer = nlohmann::json::parse(content.constBegin(), content.constEnd(), nullptr, false);
    if (status != 200 || !answer.is_object() || !answer.contains("device_id") || !answer.contains("pubkey")) {
        // The server's own error text is preferred; without one, Qt's description of the network
        // error is shown.
        const std::string message =
            answer.is_object() && answer.contains("error") && answer["error"].is_object()
                ? answer["error"].value("message", std::string("no message"))
                : reply->errorString().toStdString();
        co_return fail(
            QStringLiteral("pairing failed (%1): %2").arg(status).arg(QString::fromStdString(message)));
    }
    const PairedHost host{QString::fromStdString(answer["device_id"].get<std::string>()),
                          QString::fromStdString(answer["pubkey"].get<std::string>()),
                          QString::fromStdString(answer.value("name", std::string()))};
    state.storeHost(host);
    say(QStringLiteral("Paired with %1 (%2)")
            .arg(host.name.isEmpty() ? QStringLiteral("host") : host.name, host.deviceId));
    co_return 0;
}

QCoro::Task<int> ping(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout) {
    auto opening = PhoneSignaling::openToPairedHost(state, serverUrl, timeout);
    const auto connection = co_await opening;
    if (!connection) {
        co_return 1;
    }
    PhoneSignaling& signaling = *connection;
    const PairedHost& host = signaling.host();
    bool pong = false;
    // Both the pong and the deadline end the wait by closing the connection, and the pong flag
    // tells them apart. A connection that closes for another reason therefore counts as no pong.
    signaling.setOnMessage([&](const std::string& type, const nlohmann::json&) {
        if (type == "pong") {
            pong = true;
            signaling.close();
        }
    });
    signaling.send("ping");
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&signaling] { signaling.close(); });
    // The deadline starts only now, so opening and waiting for the pong each get the full timeout.
    deadline.start(timeout);
    auto closing = signaling.closed();
    co_await closing;
    if (!pong) {
        co_return fail(QStringLiteral("no pong from the host"));
    }
    say(QStringLiteral("pong from %1 (verified)").arg(host.name.isEmpty() ? host.deviceId : host.name));
    co_return 0;
}

} // namespace zibphone
