/*
 * Runs pairing attempts against a local HTTP server with prepared replies and checks the reported
 * states, the stored phones, the request and the log. An attempt reports generating, then
 * waitingForClient while its request is open, and ends as success, timeout, error or, after a
 * cancel, idle. With server.response unset the server holds the request, which lets a test act in
 * the middle of an attempt. Storage, keys and log are reached through shared objects, so the
 * fixture sets them up around each of its tests. The remaining tests check the code's forms, the
 * invitation's encoding and the retry delays without a server.
 */
#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/signaling/pairing_retry_policy.h"
#include "app/signaling/pairing_service.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/app/identity/test_storage.h"
#include "tests/app/signaling/canned_http_server.h"
#include "tests/support/async_test.h"
#include "tests/support/logged_text.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zib;
using namespace std::chrono_literals;
using zibtest::CannedHttpServer;

namespace {

// Gives each test its own directory, key store contents and server, and points the shared storage
// at them.
class PairingServiceTest : public ::testing::Test {
protected:
    // The storage is set up for this test's server, directory and keys before it is initialized,
    // so that initialize() works on these and not on what an earlier test used. The crypto service
    // is reset last, so a test does not go on with the previous one's instance.
    void SetUp() override {
        zibtest::runAsync(LogService::shared().initialize());
        zibtest::useTestStorage(server.url(), dir.path(), keys);
        zibtest::runAsync(DeviceStorage::shared().initialize());
        CryptoService::resetForTesting();
    }
    // Runs before the fixture's members are destroyed, so the shared storage and crypto service
    // are reset while the directory, the keys and the server still exist.
    void TearDown() override {
        DeviceStorage::setSharedForTesting();
        CryptoService::resetForTesting();
    }
    // Runs one attempt to its end and returns the state the service itself holds, which tests can
    // compare with the states the listener heard. Clearing states first makes front() and back()
    // belong to this attempt alone.
    PairingState attempt(PairingService& service) {
        states.clear();
        zibtest::await(service.startPairing([this](PairingState state) { states.push_back(state); }));
        return service.state();
    }

    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    CannedHttpServer server;
    std::vector<PairingState> states;
};

TEST(PairingCode, SixLettersWithoutIOrOAndAHyphenatedDisplayForm) {
    const QRegularExpression form(QStringLiteral("^[A-HJ-NP-Z]{6}$"));
    for (int i = 0; i < 2000; ++i) {
        const QString code = PairingService::generateCode();
        ASSERT_TRUE(form.match(code).hasMatch()) << code.toStdString();
    }
    // The hyphen goes after the third letter of a six-letter code. A text of five letters comes
    // back unchanged.
    EXPECT_EQ(PairingService::formatCodeForDisplay(QStringLiteral("ABCDEF")), QStringLiteral("ABC-DEF"));
    EXPECT_EQ(PairingService::formatCodeForDisplay(QStringLiteral("ABCDE")), QStringLiteral("ABCDE"));
}

// The query is form-encoded: a space becomes +, so a real + in the key has to become %2B or the
// receiver would read it as a space. The ü is escaped as its two UTF-8 bytes, C3 and BC, while ~
// stays as it is.
TEST(PairingInvitation, QueryOrderAndEscaping) {
    const PairingInvitation invitation{QStringLiteral("ABCDEF"), QStringLiteral("ab+c/d=="),
                                       QStringLiteral("dev-1"), QStringLiteral("Anna's Mac ü~")};
    EXPECT_EQ(invitation.toQueryParameters(),
              QStringLiteral("pubkey=ab%2Bc%2Fd%3D%3D&device_id=dev-1&name=Anna%27s+Mac+%C3%BC~"));
    // The URI must carry the same query text. This shows that going through QUrl neither decodes
    // the escapes nor encodes their percent signs a second time.
    EXPECT_EQ(invitation.buildUri(QStringLiteral("https://relay.test")).toString(QUrl::FullyEncoded),
              QStringLiteral("https://relay.test/v0/pairing/"
                             "ABCDEF?pubkey=ab%2Bc%2Fd%3D%3D&device_id=dev-1&name=Anna%27s+Mac+%C3%BC~"));
}

TEST_F(PairingServiceTest, OutcomesOfTheWaitingRequest) {
    // A reply of the server and what the attempt must make of it. The rows that succeed expect no
    // errorText and have a storedName; the others expect a text and no stored phone.
    struct Case {
        const char* name;
        std::optional<CannedHttpServer::Response> response;
        PairingState final;
        std::optional<QString> errorText;
        std::optional<QString> storedName; // set: the phone is stored with this name ("" = no name)
    };
    const Case cases[] = {
        {"200 with a name",
         CannedHttpServer::Response{
             200, "application/json",
             R"({"ios_device_id":"p1","user_public_key":"k1","device_name":"Anna’s phone"})"},
         PairingState::success, std::nullopt, QStringLiteral("Anna’s phone")},
        {"200 without a name",
         CannedHttpServer::Response{200, "application/json; charset=utf-8",
                                    R"({"ios_device_id":"p2","user_public_key":"k2"})"},
         PairingState::success, std::nullopt, QString()},
        {"200 in Latin-1 without a content type",
         CannedHttpServer::Response{
             200, "", "{\"ios_device_id\":\"p3\",\"user_public_key\":\"k3\",\"device_name\":\"J\xfcrgen\"}"},
         PairingState::success, std::nullopt, QStringLiteral("Jürgen")},
        {"408", CannedHttpServer::Response{408, "application/json", "{}"}, PairingState::timeout,
         QStringLiteral("No device paired within timeout"), std::nullopt},
        {"500 with an error object",
         CannedHttpServer::Response{500, "application/json",
                                    R"({"error":{"code":"X","message":"relay broke"}})"},
         PairingState::error, QStringLiteral("Exception: relay broke"), std::nullopt},
        {"500 without an error object", CannedHttpServer::Response{500, "application/json", R"({"oops":1})"},
         PairingState::error, QStringLiteral("Exception: Server error"), std::nullopt},
        {"200 that is not JSON", CannedHttpServer::Response{200, "application/json", "<html>"},
         PairingState::error, QStringLiteral("The pairing reply is not JSON."), std::nullopt},
        {"200 nested too deeply",
         CannedHttpServer::Response{200, "application/json",
                                    R"({"ios_device_id":"p4","user_public_key":"k4","x":)" +
                                        QByteArray(10'000, '[') + QByteArray(10'000, ']') + "}"},
         PairingState::error, QStringLiteral("The pairing reply is not JSON."), std::nullopt},
        {"500 nested too deeply",
         CannedHttpServer::Response{500, "application/json",
                                    R"({"error":{"message":"m","x":)" + QByteArray(10'000, '[') +
                                        QByteArray(10'000, ']') + "}}"},
         PairingState::error, QStringLiteral("Exception: Server error"), std::nullopt},
        {"200 from a phone whose id is the host's holder name",
         CannedHttpServer::Response{200, "application/json",
                                    R"({"ios_device_id":"host","user_public_key":"k5"})"},
         PairingState::error,
         QStringLiteral("Refusing the phone's device id: \"host\" is reserved for this computer"),
         std::nullopt},
        {"200 from a phone whose id has a control character",
         CannedHttpServer::Response{200, "application/json",
                                    R"({"ios_device_id":"p6\u001b[2J","user_public_key":"k6"})"},
         PairingState::error,
         QStringLiteral("Refusing the phone's device id: it has characters other than visible ASCII"),
         std::nullopt},
        {"200 from a phone whose id has a space",
         CannedHttpServer::Response{200, "application/json",
                                    R"({"ios_device_id":"host ","user_public_key":"k7"})"},
         PairingState::error,
         QStringLiteral("Refusing the phone's device id: it has characters other than visible ASCII"),
         std::nullopt},
        {"200 from a phone whose id has 300 bytes",
         CannedHttpServer::Response{200, "application/json",
                                    R"({"ios_device_id":")" + QByteArray(300, 'p') +
                                        R"(","user_public_key":"k8"})"},
         PairingState::error, QStringLiteral("Refusing the phone's device id: it is longer than 128 bytes"),
         std::nullopt},
        {"200 from a phone whose id has 128 bytes",
         CannedHttpServer::Response{200, "application/json",
                                    R"({"ios_device_id":")" + QByteArray(128, 'q') +
                                        R"(","user_public_key":"k9"})"},
         PairingState::success, std::nullopt, QString()},
        {"200 from a phone whose name forges a log line",
         CannedHttpServer::Response{
             200, "application/json",
             R"({"ios_device_id":"p10","user_public_key":"k10","device_name":"evil\n[Signaling] fake line"})"},
         PairingState::success, std::nullopt, QStringLiteral("evil\n[Signaling] fake line")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each row, but storage and log are shared by all of them. The phones
        // that succeed therefore have different ids, so a row cannot pass on the record of an
        // earlier one.
        server.response = c.response;
        PairingService service;
        EXPECT_EQ(attempt(service), c.final);
        EXPECT_EQ(states.front(), PairingState::generating);
        EXPECT_EQ(states[1], PairingState::waitingForClient);
        EXPECT_EQ(states.back(), c.final);
        EXPECT_EQ(service.errorText(), c.errorText);
        if (c.storedName) {
            const auto client = DeviceStorage::shared().getPairedClient(service.result()->iosDeviceId);
            ASSERT_TRUE(client);
            // A phone without a name is stored without one, and value_or turns that into the empty
            // string the row expects.
            EXPECT_EQ(client->deviceName.value_or(QString()), *c.storedName);
        }
    }
    // Read once after all rows, since the log collects the lines of each attempt. A phone without
    // a name is logged by its id, as p2 is. The code in the timeout line differs from run to run,
    // so only the text before it is compared.
    const QByteArray logged = zibtest::loggedText();
    EXPECT_TRUE(logged.contains("[Pairing] Pairing successful with Anna’s phone\n"));
    EXPECT_TRUE(logged.contains("[Pairing] Pairing successful with p2\n"));
    EXPECT_TRUE(logged.contains("[Pairing] Pairing error: Exception: relay broke\n"));
    EXPECT_TRUE(logged.contains("[Pairing] Pairing timed out for code: "));
    EXPECT_TRUE(logged.contains(
        "[Pairing] Pairing error: Refusing the phone's device id: \"host\" is reserved for this computer\n"));
    EXPECT_FALSE(DeviceStorage::shared().getPairedClient(QStringLiteral("host")));
    // The doubled backslash stands for a backslash and an n in the log: the name's line break is
    // escaped there, while the stored name keeps the real one. The next check makes sure that no
    // log line starts with the phone's text.
    EXPECT_TRUE(logged.contains("[Pairing] Pairing successful with evil\\n[Signaling] fake line\n"));
    EXPECT_FALSE(logged.contains("\n[Signaling] fake line"));
}

TEST_F(PairingServiceTest, RequestCarriesTheInvitation) {
    // A 408 ends the attempt at once, which is enough here because only the request line is
    // examined.
    server.response = CannedHttpServer::Response{408, "", ""};
    PairingService service;
    attempt(service);
    const QString publicKey = CryptoService::shared().getPublicKeyBase64();
    // The three values go into one arg() call, which replaces the markers in a single pass. With
    // chained calls, escapes such as %2B or %3D in the encoded key could be taken for markers
    // themselves. The text stops at name=, so the test does not depend on the computer's name.
    const QString expected =
        QStringLiteral("GET /v0/pairing/%1?pubkey=%2&device_id=%3&name=")
            .arg(*service.code(), QString::fromLatin1(QUrl::toPercentEncoding(publicKey)),
                 DeviceStorage::shared().getOrCreateDeviceId());
    EXPECT_TRUE(server.requestLine.startsWith(expected)) << server.requestLine.toStdString();
}

// The same service runs both attempts, so an attempt that succeeded must not block the next. The
// phone's id identifies the record: the second reply has the same id and another key, and one
// record with second-key remains.
TEST_F(PairingServiceTest, PairingTheSamePhoneAgainReplacesItsRecord) {
    PairingService service;
    for (const char* key : {"first-key", "second-key"}) {
        server.response = CannedHttpServer::Response{
            200, "application/json",
            QByteArray(R"({"ios_device_id":"same","user_public_key":")") + key + "\"}"};
        ASSERT_EQ(attempt(service), PairingState::success);
    }
    const auto clients = DeviceStorage::shared().getPairedClients();
    ASSERT_EQ(clients.size(), 1);
    EXPECT_EQ(clients.first().publicKey, QStringLiteral("second-key"));
}

TEST_F(PairingServiceTest, ClientLimitEndsAsTimeoutAndCancelEndsIdleAtOnce) {
    server.response.reset(); // the server holds the request
    // The server never answers, so the service's own limit of 200 ms ends the attempt. It gives
    // the same state and text as a 408 from the server.
    PairingService limited(200ms);
    EXPECT_EQ(attempt(limited), PairingState::timeout);
    EXPECT_EQ(limited.errorText(), QStringLiteral("No device paired within timeout"));

    // The count is compared instead of searching for the text, so errors logged earlier do not
    // disturb the check that a cancel logs none.
    const auto errorsBefore = zibtest::loggedText().count("Pairing error");
    PairingService service; // the full 360-second limit: only the cancel can end it
    std::vector<PairingState> seen;
    auto running = service.startPairing([&seen](PairingState state) { seen.push_back(state); });
    ASSERT_TRUE(zibtest::waitUntil(
        [&] { return !server.requestLine.isEmpty() && service.state() == PairingState::waitingForClient; }));
    // The line left by the limited attempt can already satisfy the wait above. After this clear,
    // only a request line received from now on ends the next wait, so the cancel meets a request
    // that the server has seen.
    server.requestLine.clear();
    ASSERT_TRUE(zibtest::waitUntil([&] { return !server.requestLine.isEmpty(); }, 1s));
    service.cancelPairing();
    // Five seconds is far below the 360-second limit, so an attempt that ignored the cancel would
    // fail here. Afterwards the code is gone, the service is idle and no phone is stored.
    zibtest::await(running, 5s);
    EXPECT_EQ(seen.back(), PairingState::idle);
    EXPECT_EQ(service.state(), PairingState::idle);
    EXPECT_FALSE(service.code());
    EXPECT_FALSE(DeviceStorage::shared().hasPairedClients());
    EXPECT_EQ(zibtest::loggedText().count("Pairing error"), errorsBefore);
}

// A service destroyed while its attempt waits for the phone: the attempt
// ends quietly, reports nothing more, and leaves the next service alone (it
// once resumed on the freed service, here the next one in the same place,
// and aborted that one's request).
TEST_F(PairingServiceTest, ADestroyedServiceEndsItsAttemptWithoutTouchingTheNext) {
    const auto errorsBefore = zibtest::loggedText().count("Pairing error");
    // The second round repeats the destruction after a successful pairing, when the phone p1 is
    // already stored.
    for (int round = 0; round < 2; ++round) {
        server.response.reset(); // the server holds the request
        // The listener writes to this vector by reference, so it has to outlive the attempt. The
        // await below ends the attempt before the round does.
        std::vector<PairingState> seen;
        auto first = std::make_unique<PairingService>();
        auto running = first->startPairing([&seen](PairingState state) { seen.push_back(state); });
        ASSERT_TRUE(zibtest::waitUntil([&] { return first->state() == PairingState::waitingForClient; }));
        // Only the service goes; the attempt's future stays with the test, which can therefore
        // still wait for its end. The last state heard must remain waitingForClient, with neither
        // idle nor error after it.
        first.reset();
        zibtest::await(running, 5s);
        EXPECT_EQ(seen.back(), PairingState::waitingForClient);

        // Set before the next service starts, so that its request is answered instead of held. Its
        // success shows that the first attempt's end did not reach it.
        server.response = CannedHttpServer::Response{200, "application/json",
                                                     R"({"ios_device_id":"p1","user_public_key":"k1"})"};
        PairingService next;
        EXPECT_EQ(attempt(next), PairingState::success);
    }
    EXPECT_EQ(zibtest::loggedText().count("Pairing error"), errorsBefore);
}

// An attempt cancelled and followed at once by a new one (before the old one
// has seen its request end) leaves the new one alone: it keeps waiting for
// the phone and pairs it, and the old one's listener hears it went idle.
TEST_F(PairingServiceTest, ACancelledAttemptLeavesTheNextAlone) {
    const auto errorsBefore = zibtest::loggedText().count("Pairing error");
    server.response.reset(); // the server holds the requests
    PairingService service;
    std::vector<PairingState> first;
    auto running = service.startPairing([&first](PairingState state) { first.push_back(state); });
    // Waits until the request has arrived, so that the cancel hits an attempt whose request is
    // open and not one that has yet to send it.
    ASSERT_TRUE(zibtest::waitUntil([&] { return server.requests == 1; }));
    service.cancelPairing();
    std::vector<PairingState> second;
    auto next = service.startPairing([&second](PairingState state) { second.push_back(state); });
    // Only the old attempt is awaited; the new one is still held by the server. The idle state
    // goes to the old listener alone, and the service's state already belongs to the new attempt.
    zibtest::await(running, 5s);
    EXPECT_EQ(first.back(), PairingState::idle);
    EXPECT_EQ(service.state(), PairingState::waitingForClient);
    EXPECT_EQ(second.back(), PairingState::waitingForClient);

    ASSERT_TRUE(zibtest::waitUntil([&] { return server.requests == 2; }));
    // The second request is already held, so the reply is put in place first and answerHeld then
    // sends it. The count of 2 above makes sure that there is a request to answer.
    server.response = CannedHttpServer::Response{200, "application/json",
                                                 R"({"ios_device_id":"p1","user_public_key":"k1"})"};
    ASSERT_TRUE(server.answerHeld());
    zibtest::await(next, 5s);
    EXPECT_EQ(second.back(), PairingState::success);
    EXPECT_EQ(zibtest::loggedText().count("Pairing error"), errorsBefore);
}

// The dash follows the first three letters, and whatever remains comes after it: ABCD becomes ABC
// – D. Short and empty codes keep the dash with nothing behind it, unlike formatCodeForDisplay,
// which leaves a five-letter text unchanged.
TEST(PairingCode, TheScreensShowItAroundAnEnDash) {
    const struct {
        const char* code;
        const char* shown;
    } cases[] = {
        {"ABCDEF", "ABC \u2013 DEF"},
        {"ABCD", "ABC \u2013 D"},
        {"AB", "AB \u2013 "},
        {"", " \u2013 "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PairingService::formatCodeForScreen(QString::fromUtf8(c.code)), QString::fromUtf8(c.shown))
            << c.code;
    }
}

// One policy object receives all the steps, so their order matters. The delay after an error grows
// by 5 seconds with each further error and stays at 30. A generating state in between does not
// reset it: error, generating, error gives 5 and then 10. After the timeout and the
// waitingForClient that follow, the next error starts at 5 again. A timeout gives 2 seconds, also
// when it repeats.
TEST(PairingRetryPolicy, DelaysOfAnUnattendedScreen) {
    PairingRetryPolicy policy;
    using S = PairingState;
    const std::pair<S, std::optional<long>> steps[] = {
        {S::generating, std::nullopt},
        {S::error, 5},
        {S::generating, std::nullopt},
        {S::error, 10},
        {S::error, 15},
        {S::error, 20},
        {S::error, 25},
        {S::error, 30},
        {S::error, 30},
        {S::timeout, 2},
        {S::waitingForClient, std::nullopt},
        {S::error, 5},
        {S::waitingForClient, std::nullopt},
        {S::timeout, 2},
        {S::timeout, 2},
    };
    for (const auto& [state, seconds] : steps) {
        const auto delay = policy.onState(state);
        // An empty delay means that this state schedules no retry. The count is compared as a
        // plain number, so the policy's durations have to be in seconds.
        EXPECT_EQ(delay ? std::optional<long>(delay->count()) : std::nullopt, seconds);
    }
}

} // namespace
