// Phones against the real headless host at the real relay, over real WebRTC:
// what the host does with the messages a connected phone sends on its three
// channels. The phones are in-process PhoneConnections, each with its own
// phone state, paired with the host through zib-phone pair.

#include "tests/support/async_test.h"
#include "tests/support/paired_host_test.h"
#include "tools/phone/phone_connection.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using nlohmann::json;
using zibphone::PhoneConnection;

namespace {

// Sets how many phones the fixture template pairs. Indices given to connectPhone run from 0 to 7,
// and the last test uses all of them.
constexpr int kPairedPhones = 8;
constexpr auto kConnectTimeout = std::chrono::seconds(60);

// A phone connected to the host, with every message it received.
struct TestPhone {
    QString deviceId;
    std::shared_ptr<PhoneConnection> connection;
    // Kept in order of arrival and not cleared between steps or on a reconnect, so later checks
    // also see old messages.
    std::vector<std::pair<std::string, json>> received; // channel label, decoded text
    std::vector<std::string> errors;

    // The messages of a type received on label.
    std::vector<json> messages(const std::string& label, const std::string& type) const {
        std::vector<json> found;
        for (const auto& [channel, message] : received) {
            // Text that failed to parse is stored as a discarded value, which is not an object.
            // The is_object() test has to come first because value() throws on anything else.
            if (channel == label && message.is_object() && message.value("type", "") == type) {
                found.push_back(message);
            }
        }
        return found;
    }
    std::vector<json> pongs(const std::string& label) const { return messages(label, "pong"); }
    bool hasPong(const std::string& probeId) const {
        for (const auto& pong : pongs(PhoneConnection::kData)) {
            if (pong["data"].value("probeId", "") == probeId) {
                return true;
            }
        }
        return false;
    }
};

json probe(const std::string& probeId) {
    return {{"type", "ping"}, {"data", {{"probeId", probeId}}}};
}

class SessionRoutingEndToEnd : public zibtest::PairedHostTest<kPairedPhones> {
protected:
    void TearDown() override {
        // Destroys the phones and their hold on the connections before the base class runs its own
        // teardown.
        phones.clear();
        PairedHostTest::TearDown();
    }

    // Phone i asks the host for a connection; it records what it receives.
    TestPhone& connectPhone(int i) {
        zibphone::PhoneState state(paired->phoneFolders.at(i));
        auto phone = std::make_unique<TestPhone>();
        phone->deviceId = state.identity({}).deviceId;
        phone->connection = zibtest::runAsync(
            PhoneConnection::open(state, paired->relay.baseUrl().toString(), std::chrono::seconds(10)));
        if (!phone->connection) {
            // The function must return a reference, so it records a failure instead of using
            // ASSERT. The phone is stored even with a null connection, which waitConnected reports
            // as not connected.
            ADD_FAILURE() << "phone " << i << " cannot reach the relay";
            phones.push_back(std::move(phone));
            return *phones.back();
        }
        // The callbacks keep this raw pointer. It stays valid when the unique_ptr is moved and
        // when the vector grows, because the TestPhone itself stays where it is on the heap.
        TestPhone* self = phone.get();
        phone->connection->setOnMessage(
            [self](const std::string& label, const zib::rtc::DataChannelMessage& m) {
                if (!m.isBinary) {
                    // With exceptions turned off, malformed text becomes a discarded value instead
                    // of throwing inside the callback.
                    self->received.emplace_back(label, json::parse(m.text, nullptr, false));
                }
            });
        phone->connection->setOnError([self](const std::string& what) { self->errors.push_back(what); });
        // Comes after both handlers are set, so that no early message or error is missed.
        phone->connection->connect();
        phones.push_back(std::move(phone));
        return *phones.back();
    }

    static bool waitConnected(const TestPhone& phone) {
        return phone.connection &&
               zibtest::waitUntil(
                   [&] {
                       return phone.connection->allChannelsOpen() &&
                              phone.connection->connectionState() == zib::rtc::PeerConnectionState::Connected;
                   },
                   kConnectTimeout);
    }

    // A connected phone, or a failed test.
    TestPhone& connectedPhone(int i) {
        TestPhone& phone = connectPhone(i);
        // EXPECT lets the test run on after a failure, so callers follow up with an ASSERT of
        // their own on the channels or on a round trip.
        EXPECT_TRUE(waitConnected(phone)) << host().output().toStdString();
        return phone;
    }

    // Sends a probe on "data" and waits for its pong: everything the phone
    // sent before has reached the host's routing by then.
    static bool roundTrip(TestPhone& phone, const std::string& probeId) {
        // The probeId must be new for this phone: received keeps old pongs, and a reused id would
        // match one of them at once, without waiting for the host.
        return phone.connection->sendChunked(probe(probeId).dump()) &&
               zibtest::waitUntil([&] { return phone.hasPong(probeId); });
    }

    std::vector<std::unique_ptr<TestPhone>> phones;
};

TEST_F(SessionRoutingEndToEnd, ProbesAreAnsweredOnDataOnlyWhenTheyCarryAValidId) {
    TestPhone& phone = connectedPhone(0);
    ASSERT_TRUE(phone.connection->allChannelsOpen());

    // Each one takes 4 bytes in UTF-8, so the id is 256 bytes long. Its pong shows that the limit
    // of 64 counts neither bytes nor UTF-16 units.
    std::string emoji; // 64 code points, 128 UTF-16 code units
    for (int i = 0; i < 64; ++i) {
        emoji += "\xF0\x9F\x98\x80";
    }
    // These go out before the valid probes, so a wrong pong to an earlier one on "data" would
    // upset the count or order checked below. The id of 65 letters is one longer than the longest
    // accepted one.
    const struct {
        const char* label;
        json message;
    } unanswered[] = {
        {PhoneConnection::kInput, {{"type", "ping"}}},
        {PhoneConnection::kInput, probe("on-input")},
        {PhoneConnection::kTerminal, probe("on-terminal")},
        {PhoneConnection::kData, probe(std::string(65, 'a'))},
        {PhoneConnection::kData, {{"type", "ping"}}},
        {PhoneConnection::kData, {{"type", "ping"}, {"data", {{"probeId", 42}}}}},
        {PhoneConnection::kData, probe("")},
    };
    for (const auto& c : unanswered) {
        // Converting one side to std::string compares the text of the labels; two const char*
        // would compare addresses.
        const bool sent = c.label == std::string(PhoneConnection::kData)
                              ? phone.connection->sendChunked(c.message.dump())
                              : phone.connection->sendText(c.label, c.message.dump());
        ASSERT_TRUE(sent) << c.label << " " << c.message.dump();
    }
    const std::vector<std::string> answered{"probe-1", emoji, std::string(64, 'b')};
    for (const auto& id : answered) {
        ASSERT_TRUE(phone.connection->sendChunked(probe(id).dump()));
    }
    ASSERT_TRUE(zibtest::waitUntil([&] {
        // Uses >= so that a surplus pong also ends the wait and is then reported by the exact size
        // check.
        return phone.pongs(PhoneConnection::kData).size() >= answered.size();
    })) << host().output().toStdString();

    const auto pongs = phone.pongs(PhoneConnection::kData);
    ASSERT_EQ(pongs.size(), answered.size());
    for (std::size_t i = 0; i < answered.size(); ++i) {
        // Compares the whole object, so any extra field beside probeId fails too.
        EXPECT_EQ(pongs[i]["data"], (json{{"probeId", answered[i]}}));
        EXPECT_TRUE(pongs[i]["timestamp"].is_number_float()) << pongs[i].dump();
    }
    EXPECT_TRUE(phone.pongs(PhoneConnection::kInput).empty());
    EXPECT_TRUE(phone.pongs(PhoneConnection::kTerminal).empty());
    EXPECT_TRUE(phone.errors.empty()) << phone.errors.front();
}

// The phone's decoded frame count once it stops changing (what was on its way
// when the sender paused has arrived), or the last count when it never does.
std::uint64_t settledFrames(const PhoneConnection& connection) {
    // Twenty looks of 1.5 seconds each give up after about 30 seconds.
    constexpr int kLooks = 20;
    std::uint64_t frames = connection.decodedVideoFrames();
    for (int look = 0; look < kLooks; ++look) {
        // A local event loop passes the time while Qt events on this thread are still handled,
        // which a plain sleep would block.
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(1500), &loop, &QEventLoop::quit);
        loop.exec();
        const auto now = connection.decodedVideoFrames();
        // Two equal counts in a row mean settled: 40, 43, 43 returns 43 after two looks, or 3
        // seconds.
        if (now == frames) {
            return now;
        }
        frames = now;
    }
    return frames;
}

TEST_F(SessionRoutingEndToEnd, VideoPauseAndResumeEachReachTheSender) {
    TestPhone& phone = connectedPhone(0);
    ASSERT_TRUE(phone.connection->allChannelsOpen());
    // Video must be flowing first, otherwise a count that stands still would prove nothing about
    // the pause.
    ASSERT_TRUE(zibtest::waitUntil([&] { return phone.connection->decodedVideoFrames() > 0; }, kConnectTimeout))
        << host().output().toStdString();

    const json pause{{"type", "set_video_paused"}, {"data", {{"paused", true}}}};
    ASSERT_TRUE(phone.connection->sendText(PhoneConnection::kInput, pause.dump()));
    const auto paused = settledFrames(*phone.connection);
    QEventLoop still;
    QTimer::singleShot(std::chrono::seconds(1), &still, &QEventLoop::quit);
    still.exec();
    // Also catches the case where settledFrames gave up while frames were still arriving.
    EXPECT_EQ(phone.connection->decodedVideoFrames(), paused);

    // The same request on "data" is routed the same way.
    const json resume{{"type", "set_video_paused"}, {"data", {{"paused", false}}}};
    ASSERT_TRUE(phone.connection->sendChunked(resume.dump()));
    // Asks for at least six new frames, so a single late one is not taken for a resume: from 43
    // the count must reach 49.
    EXPECT_TRUE(zibtest::waitUntil([&] { return phone.connection->decodedVideoFrames() > paused + 5; },
                                   kConnectTimeout))
        << host().output().toStdString();
}

TEST_F(SessionRoutingEndToEnd, ConnectAgainGetsAFreshSessionAndDisconnectCleansItUp) {
    TestPhone& phone = connectedPhone(0);
    ASSERT_TRUE(roundTrip(phone, "first-session"));

    // Asks again on the same PhoneConnection without a disconnect, so the host still has the first
    // session.
    phone.connection->connect();
    EXPECT_TRUE(host().waitForOutput(QStringLiteral("Reconnect from ") + phone.deviceId +
                                     QStringLiteral(", resetting session")))
        << host().output().toStdString();
    ASSERT_TRUE(waitConnected(phone)) << host().output().toStdString();
    // A new id is needed here, since the pong to "first-session" is still in received.
    ASSERT_TRUE(roundTrip(phone, "second-session")) << host().output().toStdString();

    // Replacing the session cleaned the first one up already.
    const QString cleanedUp = QStringLiteral("[RemoteSession] Cleaning up session for ") + phone.deviceId;
    const QString ended = QStringLiteral("[RemoteSession] All sessions ended after ");
    // Counted just before the disconnect, so the waits below need one more line than the output
    // already holds: with 1 now, they wait for 2.
    const qsizetype cleanUps = host().count(cleanedUp);
    const qsizetype ends = host().count(ended);
    zibtest::runAsync(phone.connection->disconnect());
    EXPECT_TRUE(host().waitForCount(cleanedUp, cleanUps + 1)) << host().output().toStdString();
    EXPECT_TRUE(host().waitForCount(ended, ends + 1)) << host().output().toStdString();
}

TEST_F(SessionRoutingEndToEnd, EightPhonesConnectedAtOnceEachGetTheirOwnPong) {
    for (int i = 0; i < kPairedPhones; ++i) {
        // Starts every connection before waiting for any, so that the host sets them up side by
        // side.
        connectPhone(i);
    }
    for (const auto& phone : phones) {
        ASSERT_TRUE(waitConnected(*phone)) << phone->deviceId.toStdString() << "\n"
                                           << host().output().toStdString();
    }
    for (const auto& phone : phones) {
        // The device id serves as probeId, so a pong sent to the wrong phone would show up as a
        // foreign id or a second pong.
        ASSERT_TRUE(phone->connection->sendChunked(probe(phone->deviceId.toStdString()).dump()));
    }
    for (const auto& phone : phones) {
        EXPECT_TRUE(zibtest::waitUntil([&] { return !phone->pongs(PhoneConnection::kData).empty(); }))
            << phone->deviceId.toStdString();
        const auto pongs = phone->pongs(PhoneConnection::kData);
        ASSERT_EQ(pongs.size(), 1u) << phone->deviceId.toStdString();
        EXPECT_EQ(pongs[0]["data"]["probeId"], phone->deviceId.toStdString());
    }
}

} // namespace
