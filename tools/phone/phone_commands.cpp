#include "tools/phone/phone_commands.h"

#include "protocol/envelope.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroWebSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QWebSocket>
#include <cstdio>

namespace zibphone {

using namespace zib::protocol;

namespace {
void say(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
int fail(const QString& line) {
    std::fprintf(stderr, "zib-phone: %s\n", line.toUtf8().constData());
    return 1;
}
std::string str(const QString& text) {
    return text.toStdString();
}

QString webSocketUrl(QString serverUrl) {
    serverUrl.replace(QStringLiteral("https://"), QStringLiteral("wss://"));
    serverUrl.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    return serverUrl + QStringLiteral("/v0/ws");
}
} // namespace

QCoro::Task<int> pair(PhoneState& state, QString serverUrl, QString code, QString name) {
    code = code.remove(QLatin1Char('-')).trimmed().toUpper();
    const PhoneIdentity me = state.identity(name);
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(serverUrl + QStringLiteral("/v0/pairing/") + code));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const nlohmann::json body{{"ios_device_id", str(me.deviceId)},
                              {"user_public_key", str(me.publicKeyBase64())},
                              {"device_name", str(me.name)}};
    QNetworkReply* reply = network.post(request, QByteArray::fromStdString(body.dump()));
    auto finishing = qCoro(reply).waitForFinished(std::chrono::seconds(30));
    co_await finishing;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray content = reply->readAll();
    const auto answer = nlohmann::json::parse(content.constBegin(), content.constEnd(), nullptr, false);
    if (status != 200 || !answer.is_object() || !answer.contains("device_id") || !answer.contains("pubkey")) {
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
    const auto host = state.host();
    if (!host) {
        co_return fail(QStringLiteral("not paired: run zib-phone pair CODE first"));
    }
    const PhoneIdentity me = state.identity({});
    QWebSocket socket;
    auto opening = qCoro(socket).open(QUrl(webSocketUrl(serverUrl)), timeout);
    if (!co_await opening) {
        co_return fail(QStringLiteral("cannot reach the signaling server: ") + socket.errorString());
    }
    std::optional<QString> pong;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const auto message = nlohmann::json::parse(str(text), nullptr, false);
        if (!isSignalingEnvelope(message)) {
            return;
        }
        const auto accepted = authenticateSignalingEnvelope(
            message,
            [&host](const std::string& id) -> std::optional<std::string> {
                return id == str(host->deviceId) ? std::optional(str(host->publicKey)) : std::nullopt;
            },
            str(me.deviceId), [](const std::string& reason) { fail(QString::fromStdString(reason)); },
            [](const std::string& payload, const std::string& signature, const std::string& key) {
                return verifySignature(payload, key, signature);
            });
        if (accepted && (*accepted)["type"] == "pong") {
            pong = host->name;
            deadline.stop();
            socket.close();
        }
    });
    const nlohmann::ordered_json registration{
        {"type", "register"},
        {"from", str(me.deviceId)},
        {"data", {{"deviceType", "phone"}, {"publicKey", str(me.publicKeyBase64())}}}};
    socket.sendTextMessage(QString::fromStdString(registration.dump()));
    const auto signedPing =
        signPayload(me.keys, buildSignalingMessage("ping", str(me.deviceId), str(host->deviceId)));
    socket.sendTextMessage(
        QString::fromStdString(buildSignalingEnvelope(signedPing, str(me.publicKeyBase64())).dump()));

    QObject::connect(&deadline, &QTimer::timeout, &socket, [&socket] { socket.close(); });
    deadline.start(timeout);
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        auto closed = qCoro(&socket, &QWebSocket::disconnected);
        co_await closed;
    }
    if (!pong) {
        co_return fail(QStringLiteral("no pong from the host"));
    }
    say(QStringLiteral("pong from %1 (verified)").arg(pong->isEmpty() ? host->deviceId : *pong));
    co_return 0;
}

} // namespace zibphone
