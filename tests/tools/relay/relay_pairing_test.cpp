// The relay's pairing endpoint, against the real zib-relay on loopback: a
// host's long-waiting GET (sent exactly as the host sends it) meets a phone's
// POST of the same code; timeouts, a second host, unknown codes, malformed
// requests, requests from web pages, and the limit on guessing codes.

#include "tests/support/relay_process.h"
#include "tests/support/wait_until.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

const QString kCode = QStringLiteral("ABCDEF");
// A key whose base64 has all three characters that need escaping.
const std::string kHostKey = "q+/Jm0cQb1xRs4f6v+uVtyKkJm+3a8R2aQ/Z2xWwE0A=";
// This key travels inside a JSON body, so unlike kHostKey it is never percent-escaped.
const std::string kPhoneKey = "Pz1xw4/8sJ5nA9bRkE2+fW0dQm7tV6yHuLc3iGoZ1eI=";

// A default-constructed result stands for a reply that did not finish in time: status 0 and a null
// body, which match no expectation in these tests.
struct HttpResult {
    int status = 0;
    QByteArray contentType;
    // Holds a discarded value when the answer was not JSON; isErrorBody then gives false.
    json body;
};

// UTF-8, percent-escaped except letters, digits and "-._~", space as '+'.
QByteArray formEncode(const std::string& text) {
    // The space is exempted from escaping so that the replace can find it afterwards. A plus sign
    // in the text has already become %2B by then, so the two cannot be confused: "Work Laptop"
    // gives "Work+Laptop", "q+/J" gives "q%2B%2FJ".
    return QByteArray::fromStdString(text).toPercentEncoding(" ").replace(' ', '+');
}

// Every test gets a new fixture and so a new relay process: waiting codes and counted failures do
// not carry over from one test to the next.
class RelayPairingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.start()) << relay.output().toStdString(); }
    // A clean exit: no crash, and no sanitizer finding in a sanitizer build.
    void TearDown() override { EXPECT_EQ(relay.stop(), 0) << relay.output().toStdString(); }

    // The host's waiting request: query keys pubkey, device_id, name in that order.
    QNetworkReply* hostWaits(const zibtest::RelayProcess& server, const QString& code,
                             const std::string& deviceId, std::optional<std::string> name = "Work Laptop") {
        QByteArray url = server.baseUrl().toEncoded() + "/v0/pairing/" + code.toUtf8() +
                         "?pubkey=" + formEncode(kHostKey) + "&device_id=" + formEncode(deviceId);
        // Without a name the key is left out of the query altogether, which is not the same as
        // sending an empty name.
        if (name) {
            url += "&name=" + formEncode(*name);
        }
        // The URL is already escaped, and strict parsing takes it as it is instead of correcting
        // it. The call only starts the request; the caller must pass the reply to finish() or
        // delete it.
        return network.get(QNetworkRequest(QUrl::fromEncoded(url, QUrl::StrictMode)));
    }

    // The general form: any relay, and a body given as raw bytes so that tests can send text that
    // is not JSON. The shorter overload below fills in the fixture's relay and a JSON body.
    QNetworkReply* phonePosts(const zibtest::RelayProcess& server, const QString& code,
                              const QByteArray& body, const QByteArray& contentType = "application/json") {
        QNetworkRequest request(server.baseUrl().resolved(QUrl(QStringLiteral("/v0/pairing/") + code)));
        // An empty content type means that no header is set here.
        if (!contentType.isEmpty()) {
            request.setRawHeader("Content-Type", contentType);
        }
        return network.post(request, body);
    }

    QNetworkReply* phonePosts(const QString& code, const json& body = phoneBody()) {
        return phonePosts(relay, code, QByteArray::fromStdString(body.dump()));
    }

    // Static because it serves as a default argument of phonePosts. The curly apostrophe is
    // outside ASCII, so comparing this body with what the host receives also checks that the text
    // survives the relay.
    static json phoneBody() {
        return {{"ios_device_id", "phone-1"},
                {"user_public_key", kPhoneKey},
                {"device_name", "Anna\u2019s iPhone"}};
    }

    // Takes ownership of the reply and deletes it on both ways out, so it may be called only once
    // for each reply and the pointer is dead afterwards.
    static HttpResult finish(QNetworkReply* reply) {
        std::unique_ptr<QNetworkReply> owned(reply);
        if (!zibtest::waitUntil([reply] { return reply->isFinished(); })) {
            return {};
        }
        const QByteArray body = reply->readAll();
        // Error statuses come through here like any other, with their body. The last argument of
        // parse turns exceptions off, so an answer that is no JSON becomes a discarded value and
        // fails the comparison instead of ending the test.
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                json::parse(body.toStdString(), nullptr, false)};
    }

    // Accepts an object with "error" as its single key, holding the given code and a message of
    // any wording. The is_object test comes first because a timed-out or unparsable answer has no
    // keys to look up.
    static bool isErrorBody(const json& body, const char* code) {
        return body.is_object() && body.size() == 1 && body["error"].is_object() &&
               body["error"].value("code", "") == code && body["error"]["message"].is_string();
    }

    // The relay's log line is the sign that it holds the code; a phone posting earlier could get
    // 404. The whole output is searched, so a line from an earlier wait by the same device id
    // would match at once: use a fresh id for each wait within a test.
    bool waitUntilHostWaits(const zibtest::RelayProcess& server, const std::string& deviceId) {
        return zibtest::waitUntil([&] {
            return server.output().contains(
                QStringLiteral("Host %1 is waiting").arg(QString::fromStdString(deviceId)));
        });
    }

    zibtest::RelayProcess relay;
    // One manager plays both host and phone. Replies are its children, so one left over when an
    // ASSERT ends a test early is deleted along with it.
    QNetworkAccessManager network;
};

TEST_F(RelayPairingTest, HostAndPhoneGetEachOthersDataAndTheCodeIsForgotten) {
    QNetworkReply* host = hostWaits(relay, kCode, "host-1");
    ASSERT_TRUE(waitUntilHostWaits(relay, "host-1"));

    const HttpResult phone = finish(phonePosts(kCode));
    EXPECT_EQ(phone.status, 200);
    // Whole objects are compared, so an extra key in the answer would fail as well as a missing
    // one.
    EXPECT_EQ(phone.body, (json{{"device_id", "host-1"}, {"pubkey", kHostKey}, {"name", "Work Laptop"}}));

    const HttpResult waited = finish(host);
    EXPECT_EQ(waited.status, 200);
    EXPECT_EQ(waited.contentType, "application/json");
    EXPECT_EQ(waited.body, phoneBody());

    // The same phone repeats its successful request: a code works for one pairing and is unknown
    // from then on.
    const HttpResult again = finish(phonePosts(kCode));
    EXPECT_EQ(again.status, 404);
    EXPECT_TRUE(isErrorBody(again.body, "unknown_code")) << again.body;
}

TEST_F(RelayPairingTest, NamesAreLeftOutWhenNotGiven) {
    QNetworkReply* host = hostWaits(relay, kCode, "host-1", std::nullopt);
    ASSERT_TRUE(waitUntilHostWaits(relay, "host-1"));
    const HttpResult phone =
        finish(phonePosts(kCode, {{"ios_device_id", "phone-1"}, {"user_public_key", kPhoneKey}}));
    // An exact comparison: the name must be absent, not null or an empty text.
    EXPECT_EQ(phone.body, (json{{"device_id", "host-1"}, {"pubkey", kHostKey}}));
    EXPECT_EQ(finish(host).body, (json{{"ios_device_id", "phone-1"}, {"user_public_key", kPhoneKey}}));
}

TEST_F(RelayPairingTest, AHostNoPhoneAnswersGets408AndTheCodeIsForgotten) {
    // A second relay with a short timeout, so that the test need not sit through the default one.
    // The fixture's own relay stays idle.
    zibtest::RelayProcess quick({QStringLiteral("--pairing-timeout"), QStringLiteral("0.3")});
    ASSERT_TRUE(quick.start()) << quick.output().toStdString();
    const HttpResult waited = finish(hostWaits(quick, kCode, "host-1"));
    EXPECT_EQ(waited.status, 408);
    EXPECT_TRUE(isErrorBody(waited.body, "pairing_timeout")) << waited.body;
    EXPECT_TRUE(quick.output().contains(QStringLiteral("No phone came for host host-1 in time")));

    EXPECT_EQ(finish(phonePosts(quick, kCode, QByteArray::fromStdString(phoneBody().dump()))).status, 404);
    // TearDown checks only the fixture's relay, so this one's exit status is checked here.
    EXPECT_EQ(quick.stop(), 0);
}

TEST_F(RelayPairingTest, ASecondHostOnTheSameCodeIsRefused) {
    QNetworkReply* first = hostWaits(relay, kCode, "host-1");
    ASSERT_TRUE(waitUntilHostWaits(relay, "host-1"));

    const HttpResult second = finish(hostWaits(relay, kCode, "host-2"));
    EXPECT_EQ(second.status, 409);
    EXPECT_TRUE(isErrorBody(second.body, "code_in_use")) << second.body;

    // Getting host-1 back shows that the refused request neither replaced the first host nor ended
    // its wait.
    EXPECT_EQ(finish(phonePosts(kCode)).body["device_id"], "host-1");
    EXPECT_EQ(finish(first).status, 200);
}

TEST_F(RelayPairingTest, AHostThatHangsUpFreesItsCode) {
    QNetworkReply* gone = hostWaits(relay, kCode, "host-1");
    ASSERT_TRUE(waitUntilHostWaits(relay, "host-1"));
    gone->abort();
    delete gone;
    // The relay learns of the closed connection some time after abort(). A phone posting before
    // this line is logged could still meet the host that has gone.
    ASSERT_TRUE(relay.waitForOutput(QStringLiteral("Host host-1 stopped waiting")));

    EXPECT_EQ(finish(phonePosts(kCode)).status, 404);

    // A different device id, because the log already holds a waiting line for host-1 and
    // waitUntilHostWaits would return too early.
    QNetworkReply* next = hostWaits(relay, kCode, "host-2");
    ASSERT_TRUE(waitUntilHostWaits(relay, "host-2"));
    EXPECT_EQ(finish(phonePosts(kCode)).status, 200);
    EXPECT_EQ(finish(next).body["ios_device_id"], "phone-1");
}

TEST_F(RelayPairingTest, MalformedRequestsAreRefusedWithAnErrorObject) {
    const auto get = [this](const char* path) {
        return network.get(QNetworkRequest(relay.baseUrl().resolved(QUrl(QString::fromLatin1(path)))));
    };
    const auto post = [this](const char* code, const QByteArray& body,
                             const QByteArray& contentType = "application/json") {
        return phonePosts(relay, QString::fromLatin1(code), body, contentType);
    };
    // Browsers add an Origin header to such requests; the host and phone requests in these tests
    // set none.
    const auto fromWebPage = [this](const char* path) {
        QNetworkRequest request(relay.baseUrl().resolved(QUrl(QString::fromLatin1(path))));
        request.setRawHeader("Origin", "https://example.com");
        return network.get(request);
    };
    const QByteArray phone = QByteArray::fromStdString(phoneBody().dump());
    // The name appears only in failure messages; status and code are what the reply is checked
    // against.
    struct Case {
        const char* name;
        QNetworkReply* reply;
        int status;
        const char* code;
    };
    // Building the list starts all the requests. Some cases also pin the order of checks: "{}"
    // with a bad code gives invalid_code, so the code is judged before the body, and a form sent
    // to an unknown code gives 415, not 404. Keep the unknown-code cases few, since they share one
    // address and the next test shows a default bound of 10 failures.
    const std::vector<Case> cases = {
        {"phone with an unknown code", post("ABCDEF", phone), 404, "unknown_code"},
        {"JSON content type with a charset", post("ABCDEF", phone, "Application/JSON; charset=utf-8"), 404,
         "unknown_code"},
        {"phone without a content type", post("ABCDEF", phone, ""), 415, "unsupported_media_type"},
        {"phone posting a form", post("ABCDEF", phone, "application/x-www-form-urlencoded"), 415,
         "unsupported_media_type"},
        {"host wait from a web page", fromWebPage("/v0/pairing/ABCDEF?pubkey=k&device_id=h"), 403,
         "origin_not_allowed"},
        {"WebSocket upgrade from a web page", fromWebPage("/v0/ws"), 403, "origin_not_allowed"},
        {"code too short", get("/v0/pairing/ABCDE?pubkey=k&device_id=h"), 400, "invalid_code"},
        {"code with an I", get("/v0/pairing/ABCDEI?pubkey=k&device_id=h"), 400, "invalid_code"},
        {"code in lower case", post("abcdef", "{}"), 400, "invalid_code"},
        {"code in display form", post("ABC-DEF", "{}"), 400, "invalid_code"},
        {"host without pubkey", get("/v0/pairing/ABCDEF?device_id=h&name=n"), 400, "invalid_request"},
        {"host without device id", get("/v0/pairing/ABCDEF?pubkey=k"), 400, "invalid_request"},
        {"phone body not JSON", post("ABCDEF", "phone-1"), 400, "invalid_request"},
        {"phone body without key", post("ABCDEF", R"({"ios_device_id":"p"})"), 400, "invalid_request"},
        {"phone name not a text",
         post("ABCDEF", R"({"ios_device_id":"p","user_public_key":"k","device_name":1})"), 400,
         "invalid_request"},
        {"phone body too large", post("ABCDEF", QByteArray(100 * 1024, ' ')), 413, "request_too_large"},
        {"other method",
         network.deleteResource(QNetworkRequest(relay.baseUrl().resolved(QUrl("/v0/pairing/ABCDEF")))), 405,
         "method_not_allowed"},
        {"unknown path", get("/v1/pairing/ABCDEF"), 404, "not_found"},
        {"signaling path without upgrade", get("/v0/ws"), 426, "upgrade_required"},
    };
    // EXPECT lets the loop go on after a mismatch, so every reply still reaches finish() and is
    // deleted.
    for (const Case& c : cases) {
        const HttpResult result = finish(c.reply);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_TRUE(isErrorBody(result.body, c.code)) << c.name << ": " << result.body;
    }
}

TEST_F(RelayPairingTest, GuessingCodesGets429OnceTheFailuresPassTheirBound) {
    struct Case {
        const char* name;
        QStringList arguments;
        int failuresAllowed;
    };
    // The second case raises the per-address bound to 50 so that the total of 3 is reached first,
    // although all requests come from one address.
    const std::vector<Case> cases = {
        {"per address (default)", {}, 10},
        {"in total",
         {QStringLiteral("--pairing-failures-per-address"), QStringLiteral("50"),
          QStringLiteral("--pairing-failures-total"), QStringLiteral("3")},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay for each case, since failures counted in the first would use up the second's
        // allowance.
        zibtest::RelayProcess limited(c.arguments);
        ASSERT_TRUE(limited.start()) << limited.output().toStdString();
        QNetworkReply* host = hostWaits(limited, kCode, "host-1");
        ASSERT_TRUE(waitUntilHostWaits(limited, "host-1"));

        // Wrong codes, and a second host probing for codes in use: both fail.
        const QByteArray body = QByteArray::fromStdString(phoneBody().dump());
        // Even passes try a wrong code and expect 404, odd ones act as a second host and expect
        // 409. A bound of 3 gives 404, 409, 404; a bound of 10 gives five of each.
        for (int i = 0; i < c.failuresAllowed; ++i) {
            const int status = i % 2 == 0 ? finish(phonePosts(limited, QStringLiteral("ZZZZZZ"), body)).status
                                          : finish(hostWaits(limited, kCode, "prober")).status;
            // Stops at the first surprise: a 429 arriving early would make the checks after the
            // loop meaningless.
            ASSERT_EQ(status, i % 2 == 0 ? 404 : 409) << i;
        }
        // Now even the right code is refused, with the time to wait.
        std::unique_ptr<QNetworkReply> refused(phonePosts(limited, kCode, body));
        ASSERT_TRUE(zibtest::waitUntil([&] { return refused->isFinished(); }));
        EXPECT_EQ(refused->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 429);
        // A missing or non-numeric header converts to 0, which the lower bound of 1 catches.
        const int retryAfter = refused->rawHeader("Retry-After").toInt();
        EXPECT_GE(retryAfter, 1);
        EXPECT_LE(retryAfter, 60);
        EXPECT_TRUE(
            isErrorBody(json::parse(refused->readAll().toStdString(), nullptr, false), "too_many_attempts"));
        EXPECT_FALSE(host->isFinished()); // the waiting host was not paired with a guesser
        host->abort();
        delete host;
    }
}

// Written on a bare socket because QNetworkAccessManager cannot be made to send a broken request
// line.
TEST_F(RelayPairingTest, AMalformedRequestLineGets400) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), relay.port());
    // The request line lacks its HTTP version. Writing right after connectToHost is fine: the
    // socket keeps the bytes until it is connected.
    socket.write("GET /v0/pairing/ABCDEF\r\n\r\n");
    QByteArray answer;
    // Collects the answer piece by piece and ends when the connection is closed, so the relay must
    // hang up after answering. Reading comes before the state test so that the last bytes are not
    // lost. A failed connection also ends the wait, but with an empty answer.
    ASSERT_TRUE(zibtest::waitUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 Bad Request\r\n")) << answer.toStdString();
}

} // namespace
