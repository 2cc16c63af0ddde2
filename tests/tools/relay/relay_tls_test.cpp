// zib-relay with a certificate: both endpoints over TLS on one port.

#include "tests/support/relay_process.h"
#include "tests/support/web_socket_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

using nlohmann::json;

// A throwaway self-signed certificate for 127.0.0.1, made with openssl.
class TestCertificate {
public:
    bool create() {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral(ZIB_OPENSSL),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), keyFile(),
                       QStringLiteral("-out"), certificateFile()});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
            ADD_FAILURE() << openssl.readAll().toStdString();
            return false;
        }
        return true;
    }
    QString certificateFile() const { return _dir.filePath(QStringLiteral("cert.pem")); }
    QString keyFile() const { return _dir.filePath(QStringLiteral("key.pem")); }

    // A client configuration that trusts only this certificate.
    QSslConfiguration trustingClient() const {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(certificateFile()));
        return configuration;
    }

private:
    QTemporaryDir _dir;
};

TEST(RelayTlsTest, ServesBothEndpointsOverTls) {
    TestCertificate certificate;
    ASSERT_TRUE(certificate.create());
    zibtest::RelayProcess relay({QStringLiteral("--tls-cert"), certificate.certificateFile(),
                                 QStringLiteral("--tls-key"), certificate.keyFile()});
    ASSERT_TRUE(relay.start()) << relay.output().toStdString();
    EXPECT_EQ(relay.baseUrl().scheme(), QStringLiteral("https"));

    zibtest::WebSocketClient client;
    client.socket.setSslConfiguration(certificate.trustingClient());
    EXPECT_TRUE(client.connectAs(relay.webSocketUrl(), "host-1", "host")) << relay.output().toStdString();

    QNetworkAccessManager network;
    const auto request = [&](const QString& path) {
        QNetworkRequest request(relay.baseUrl().resolved(QUrl(path)));
        request.setSslConfiguration(certificate.trustingClient());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        return request;
    };
    std::unique_ptr<QNetworkReply> host(
        network.get(request(QStringLiteral("/v0/pairing/ABCDEF?pubkey=k&device_id=h"))));
    ASSERT_TRUE(relay.waitForOutput(QStringLiteral("Host h is waiting")));
    std::unique_ptr<QNetworkReply> phone(network.post(request(QStringLiteral("/v0/pairing/ABCDEF")),
                                                      R"({"ios_device_id":"p","user_public_key":"q"})"));
    ASSERT_TRUE(zibtest::waitUntil([&] { return host->isFinished() && phone->isFinished(); }));
    EXPECT_EQ(host->error(), QNetworkReply::NoError) << host->errorString().toStdString();
    EXPECT_EQ(json::parse(host->readAll().toStdString(), nullptr, false),
              (json{{"ios_device_id", "p"}, {"user_public_key", "q"}}));
    EXPECT_EQ(json::parse(phone->readAll().toStdString(), nullptr, false),
              (json{{"device_id", "h"}, {"pubkey", "k"}}));
    EXPECT_EQ(relay.stop(), 0) << relay.output().toStdString();
}

TEST(RelayTlsTest, RefusesToStartWithoutAUsableKey) {
    QTemporaryDir dir;
    zibtest::RelayProcess relay({QStringLiteral("--tls-cert"), dir.filePath(QStringLiteral("missing.pem")),
                                 QStringLiteral("--tls-key"), dir.filePath(QStringLiteral("missing.key"))});
    EXPECT_FALSE(relay.start());
    EXPECT_TRUE(relay.output().contains(QStringLiteral("no certificate in"))) << relay.output().toStdString();
    EXPECT_EQ(relay.stop(), 1);
}

} // namespace
