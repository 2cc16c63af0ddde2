// The desktop road end to end: zib-host on a private Xvfb with a window
// manager, two application windows and a client that records the input it
// receives; a phone (an in-process PhoneConnection paired through zib-phone)
// connected over real WebRTC at the real relay. What the phone sends on
// "input" reaches the X client; the window list reaches the phone.

#include "tests/support/async_test.h"
#include "tests/support/test_desktop.h"
#include "tools/phone/phone_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

using nlohmann::json;
using zibphone::PhoneConnection;
using zibtest::TestDesktop;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(60);

class DesktopEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop = new TestDesktop({.recorder = true}); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(desktop->failure.isEmpty()) << desktop->failure.toStdString();
        zibphone::PhoneState state(desktop->paired.phoneFolders.front());
        phone = zibtest::runAsync(PhoneConnection::open(
            state, desktop->paired.relay.baseUrl().toString(), std::chrono::seconds(10)));
        ASSERT_TRUE(phone) << "the phone cannot reach the relay";
        phone->setOnMessage([this](const std::string& label, const zib::rtc::DataChannelMessage& message) {
            if (label != PhoneConnection::kTerminal && !message.isBinary) {
                received.push_back(json::parse(message.text, nullptr, false));
            }
        });
        phone->connect();
        ASSERT_TRUE(zibtest::waitUntil(
            [&] {
                return phone->allChannelsOpen() &&
                       phone->connectionState() == zib::rtc::PeerConnectionState::Connected;
            },
            kConnectTimeout))
            << host().output().toStdString();
    }

    void TearDown() override {
        if (phone) {
            zibtest::runAsync(phone->disconnect());
        }
    }

    static zibtest::HostProcess& host() { return desktop->paired.host; }
    static zibtest::InputRecorderProcess& recorder() { return *desktop->recorder; }

    bool sendInput(const std::string& type, const json& data) {
        return phone->sendText(PhoneConnection::kInput, json{{"type", type}, {"data", data}}.dump());
    }

    // Waits until the recording client printed a line that starts with prefix.
    static bool recorded(const QString& prefix) {
        return zibtest::waitUntil([&] {
            const QStringList events = recorder().events();
            return std::any_of(events.begin(), events.end(),
                               [&](const QString& event) { return event.startsWith(prefix); });
        });
    }

    // The data of the last message of that type the phone received.
    std::optional<json> lastMessage(const std::string& type) const {
        for (auto message = received.rbegin(); message != received.rend(); ++message) {
            if (message->is_object() && message->value("type", "") == type) {
                return message->value("data", json());
            }
        }
        return std::nullopt;
    }
    std::optional<json> windowList() const { return lastMessage("window_list"); }

    inline static TestDesktop* desktop = nullptr;
    std::shared_ptr<PhoneConnection> phone;
    std::vector<json> received; // texts on "input" and "data"
};

TEST_F(DesktopEndToEnd, PointerAndKeysFromThePhoneReachTheClientUnderThem) {
    ASSERT_TRUE(sendInput("cursor_move", {{"x", 0.5}, {"y", 0.25}}));
    EXPECT_TRUE(recorded(QStringLiteral("motion 640 200 "))) << recorder().events().join('\n').toStdString();

    ASSERT_TRUE(sendInput("cursor_button", {{"x", 0.25}, {"y", 0.5}, {"button", "left"}, {"action", "down"}}));
    ASSERT_TRUE(sendInput("cursor_button", {{"x", 0.25}, {"y", 0.5}, {"button", "left"}, {"action", "up"}}));
    EXPECT_TRUE(recorded(QStringLiteral("press 1 320 400 ")));
    EXPECT_TRUE(recorded(QStringLiteral("release 1 320 400 ")));

    ASSERT_TRUE(sendInput("cursor_button", {{"x", 1.0}, {"y", 1.0}, {"button", "right"}, {"action", "down"}}));
    ASSERT_TRUE(sendInput("cursor_button", {{"x", 1.0}, {"y", 1.0}, {"button", "right"}, {"action", "up"}}));
    EXPECT_TRUE(recorded(QStringLiteral("press 3 1279 799 ")));

    // "A" types with Shift; keysyms are X11's own on the wire.
    ASSERT_TRUE(sendInput("key_input", {{"keyCode", 0x41}, {"type", "press"}}));
    EXPECT_TRUE(recorded(QStringLiteral("keypress ")) && zibtest::waitUntil([] {
        return recorder().events().filter(QStringLiteral(" 0x41 ")).size() > 0;
    })) << recorder().events().join('\n').toStdString();

    // Dictated text is typed in order.
    ASSERT_TRUE(sendInput("voice_input", {{"text", "h\u00e9!"}}));
    EXPECT_TRUE(zibtest::waitUntil([] {
        QStringList characters;
        for (const QString& event : recorder().events()) {
            const QString character = event.section(QLatin1Char(' '), 4, 4);
            if (event.startsWith(QLatin1String("keypress ")) && character != QLatin1String("-")) {
                characters << character; // modifiers type no character
            }
        }
        return characters.join(QLatin1Char(',')).endsWith(QLatin1String("0x68,0xe9,0x21"));
    })) << recorder().events().join('\n').toStdString();
}

TEST_F(DesktopEndToEnd, TheWindowListReachesThePhoneWhenItConnects) {
    ASSERT_TRUE(zibtest::waitUntil([&] { return windowList().has_value(); }, std::chrono::seconds(30)))
        << host().output().toStdString();
    // The window manager knows the streamed display by the id the capture
    // gave it: the windows lie on it, their bounds fractions of it.
    std::set<std::string> titles;
    for (const json& window : windowList()->value("windows", json::array())) {
        titles.insert(window.value("title", ""));
        SCOPED_TRACE(window.dump());
        EXPECT_EQ(window.value("isOnStreamingDisplay", false), true);
        const json bounds = window.value("bounds", json::object());
        EXPECT_GT(bounds.value("width", 0.0), 0.0);
        EXPECT_LE(bounds.value("x", 2.0) + bounds.value("width", 2.0), 1.0);
    }
    EXPECT_TRUE(titles.contains("notes")) << windowList()->dump();
    EXPECT_TRUE(titles.contains("photos")) << windowList()->dump();
}

// The cursor under the pointer, without the recording client over the
// windows: each change reaches the phone as its image and hot spot.
class DesktopCursorEndToEnd : public DesktopEndToEnd {
protected:
    static void SetUpTestSuite() { desktop = new TestDesktop({}); }
};

TEST_F(DesktopCursorEndToEnd, ACursorChangeReachesThePhone) {
    ASSERT_TRUE(desktop->app->movePointer(*desktop->notes, 100, 100)) << desktop->app->lastAnswer().toStdString();
    ASSERT_TRUE(desktop->app->setCursor(*desktop->notes, QStringLiteral("argb")))
        << desktop->app->lastAnswer().toStdString();
    // The test client's colour cursor: 32x32 with its hot spot at (5, 7).
    EXPECT_TRUE(zibtest::waitUntil([&] {
        const auto cursor = lastMessage("cursor_image");
        return cursor && cursor->value("hotSpotX", 0.0) == 5.0 && cursor->value("hotSpotY", 0.0) == 7.0 &&
               cursor->value("width", 0.0) == 32.0;
    })) << (lastMessage("cursor_image") ? lastMessage("cursor_image")->dump() : std::string("no cursor image"))
        << host().output().toStdString();
}

TEST_F(DesktopCursorEndToEnd, TheDesktopIsKeptFromIdlingWhileThePhoneIsConnected) {
    const QStringList& calls = desktop->screenSaver->fake.calls;
    const QString inhibit = QStringLiteral("Inhibit ZIB Host / ZIB connected remote session: prevent automatic idle lock");
    EXPECT_TRUE(zibtest::waitUntil([&] { return calls.contains(inhibit); }))
        << calls.join('\n').toStdString() << host().output().toStdString();
    zibtest::runAsync(phone->disconnect());
    phone.reset();
    EXPECT_TRUE(zibtest::waitUntil([&] {
        return calls.contains(QStringLiteral("UnInhibit %1").arg(zibtest::FakeScreenSaver::kCookie));
    })) << calls.join('\n').toStdString();
}

} // namespace
