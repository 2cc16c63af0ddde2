// The cursor monitor plug-in's logic over a fake cursor source: what reaches
// the app end on a change and what does not, starting and stopping, the
// one-off reading, polling where the source cannot tell of changes; the
// straight alpha of the PNG; the bounds of the X server's cursor reply.

#include "async/main_thread.h"
#include "channels/method_channel.h"
#include "native/linux/cursor_monitor.h"
#include "native/linux/x11_cursor_source.h"
#include "tests/app/core/log_tail.h"
#include "tests/support/async_test.h"

#include <QImage>
#include <gtest/gtest.h>

using namespace zib;
using namespace zibtest;
using zib::native::CursorImage;
using zib::native::CursorMonitor;
using zib::native::CursorSource;
using zib::native::X11CursorSource;

namespace {

// Has to equal the source name the monitor logs under, or every log lookup in these tests comes
// back empty.
const QString kLogSource = QStringLiteral("CursorMonitor");

// Fills side * side pixels with one colour, so a side of 4 gives 16. The default hot spot has
// different x and y, so swapping the two would show.
CursorImage solidCursor(int side, std::uint32_t argb, int hotSpotX = 1, int hotSpotY = 2) {
    return {side, side, hotSpotX, hotSpotY,
            std::vector<std::uint32_t>(static_cast<std::size_t>(side * side), argb)};
}

// What the fake source shows and how it was used; shared with the test.
struct FakeDesktop {
    // Empty stands for a desktop with no cursor to show; readings then answer with an empty
    // optional.
    std::optional<CursorImage> cursor;
    bool canWatch = true;
    bool holdReadings = false; // readings wait for releaseReadings()
    // Only the callbacks are kept, not the picture: the cursor is looked up when they are
    // released.
    std::vector<CursorSource::Reading> held;
    // Set by watch() and null while nobody watches, in which case show() changes the cursor
    // silently.
    std::function<void()> changed;
    int readings = 0;
    int watchCalls = 0;

    // The cursor changes and the source says so.
    void show(std::optional<CursorImage> image) {
        // Stored before the notice is posted, so that a reading made in answer to the notice sees
        // the new picture.
        cursor = std::move(image);
        if (changed) {
            postToMainThread(changed);
        }
    }
    void releaseReadings() {
        // The list is emptied as it is taken, so a second release cannot answer the same reading
        // twice and later readings start a fresh list.
        for (auto& done : std::exchange(held, {})) {
            postToMainThread([done, cursor = cursor] { done(cursor); });
        }
    }
};

// Keeps its state in the shared FakeDesktop because the monitor takes ownership of the source; the
// test can still change the cursor and read the counters afterwards.
class FakeCursorSource final : public CursorSource {
public:
    explicit FakeCursorSource(std::shared_ptr<FakeDesktop> desktop)
        : _desktop(std::move(desktop)) {}

    void read(Reading done) override {
        ++_desktop->readings;
        if (_desktop->holdReadings) {
            _desktop->held.push_back(std::move(done));
        } else {
            // The answer is posted rather than given inside read(), so a test must drain events
            // before it looks at the result. The cursor is copied at the time of asking, unlike in
            // a held reading.
            postToMainThread([done = std::move(done), cursor = _desktop->cursor] { done(cursor); });
        }
    }
    bool watch(std::function<void()> changed) override {
        // Counted before the refusal below, so a refused attempt counts too.
        ++_desktop->watchCalls;
        if (!_desktop->canWatch) {
            return false;
        }
        _desktop->changed = std::move(changed);
        return true;
    }
    void stopWatching() override { _desktop->changed = nullptr; }

private:
    std::shared_ptr<FakeDesktop> _desktop;
};

// Joins both ends of the channel: call() goes from the app end to the monitor, and the monitor's
// reports come back to the app end's handler, which collects them in order. The registry is shared
// by the whole process, so it is cleared before and after each test.
class CursorMonitorTest : public ::testing::Test {
protected:
    CursorMonitorTest() {
        ChannelRegistry::shared().clear();
        desktop->cursor = solidCursor(4, 0xFF112233);
        appEnd.setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
            EXPECT_EQ(call.method, QStringLiteral("onCursorChanged"));
            reports.push_back(call.arguments);
            result.success();
        });
        monitor = CursorMonitor::registerWith(ChannelRegistry::shared(),
                                              std::make_unique<FakeCursorSource>(desktop));
    }
    ~CursorMonitorTest() override {
        // The handler captures this, so posted work is drained here, in the destructor body, while
        // the members it uses still exist.
        ChannelRegistry::shared().clear();
        drainEvents();
    }

    // Waits for the method's reply only. Reports travel separately, so tests call drainEvents()
    // before counting them. A failed call comes out as an exception.
    ChannelValue call(const char* method) {
        return await(spawn(appEnd.invokeMethod(QString::fromLatin1(method))));
    }

    // As a member it exists before the constructor body registers the monitor, which lets a test
    // find the message logged at registration.
    LogTail log;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    MethodChannel appEnd{CursorMonitor::kChannelName};
    std::vector<ChannelValue> reports;
    std::shared_ptr<CursorMonitor> monitor;
};

// Undoes the two layers of the report in turn, base64 and then PNG. Data that does not decode
// gives a null image, which the callers' size or pixel checks expose.
QImage decodedPng(const ChannelValue& data) {
    const QByteArray png =
        QByteArray::fromBase64(QByteArray::fromStdString(data.at("imageData").get<std::string>()));
    return QImage::fromData(png, "PNG");
}

TEST_F(CursorMonitorTest, StartReportsTheCurrentCursorWithEveryKey) {
    desktop->cursor = solidCursor(3, 0xFF0000FF, 1, 2);
    call("startMonitoring");
    drainEvents();

    ASSERT_EQ(reports.size(), 1u);
    const ChannelValue& data = reports.front();
    EXPECT_EQ(data.at("hotSpotX"), 1.0);
    EXPECT_EQ(data.at("hotSpotY"), 2.0);
    EXPECT_EQ(data.at("width"), 3.0);
    EXPECT_EQ(data.at("height"), 3.0);
    // A JSON integer 1 also compares equal to 1.0, so the number's type needs its own check.
    EXPECT_TRUE(data.at("hotSpotX").is_number_float());
    EXPECT_EQ(data.at("hash").get<std::int64_t>(), static_cast<std::int64_t>(desktop->cursor->hash()));
    // The base64 text must be a single line, not wrapped as in mail.
    EXPECT_EQ(data.at("imageData").get<std::string>().find('\n'), std::string::npos);
    const QImage image = decodedPng(data);
    ASSERT_EQ(image.size(), QSize(3, 3));
    EXPECT_EQ(image.pixel(2, 2), 0xFF0000FFu);
    EXPECT_TRUE(log.messages(kLogSource).contains(QStringLiteral("Plugin registered")));
    EXPECT_TRUE(
        log.messages(kLogSource).contains(QStringLiteral("Starting cursor monitoring at 50.0ms interval")));
}

TEST_F(CursorMonitorTest, OnlyAChangedCursorIsReported) {
    call("startMonitoring");
    drainEvents();
    // The source says the cursor may have changed, but the picture is the same
    // (another cursor object with the same image, say).
    desktop->show(desktop->cursor);
    // Two notices for one unchanged picture, so the comparison must hold each time and not just
    // once.
    desktop->show(desktop->cursor);
    drainEvents();
    EXPECT_EQ(reports.size(), 1u);

    desktop->show(solidCursor(4, 0xFF445566));
    drainEvents();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(decodedPng(reports.back()).pixel(0, 0), 0xFF445566u);

    // Only the hot spot moves: the click point changed, so it is a change.
    desktop->show(solidCursor(4, 0xFF445566, 3, 3));
    drainEvents();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back().at("hotSpotX"), 3.0);
}

TEST_F(CursorMonitorTest, NoCursorReportsNothing) {
    desktop->cursor.reset();
    call("startMonitoring");
    drainEvents();
    EXPECT_TRUE(reports.empty());
    // A missing cursor is a normal answer, a null value, and not an error.
    EXPECT_EQ(call("getCurrentCursor"), ChannelValue(nullptr));
}

TEST_F(CursorMonitorTest, StartingTwiceKeepsOneWatch) {
    call("startMonitoring");
    call("startMonitoring");
    drainEvents();
    EXPECT_EQ(desktop->watchCalls, 1);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(log.messages(kLogSource).contains(QStringLiteral("Already monitoring")));
}

// Stopping forgets the last reported picture. Without that, the second start would find the same
// cursor and stay silent, leaving one report instead of two.
TEST_F(CursorMonitorTest, StopThenStartReportsTheUnchangedCursorAgain) {
    call("startMonitoring");
    drainEvents();
    call("stopMonitoring");
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_FALSE(desktop->changed); // no longer watched
    EXPECT_TRUE(log.messages(kLogSource).contains(QStringLiteral("Stopping cursor monitoring")));

    call("startMonitoring");
    drainEvents();
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(CursorMonitorTest, AReadingUnderWayWhenStoppedIsDropped) {
    desktop->holdReadings = true;
    call("startMonitoring");
    call("stopMonitoring");
    // The answer arrives only after the stop, so the monitor has to discard it by itself.
    desktop->releaseReadings();
    drainEvents();
    EXPECT_TRUE(reports.empty());
}

// The first reading is held while five notices come in; they start no reading of their own but are
// remembered as one. Releasing the first therefore leads to exactly one more, which is held in
// turn, so the count goes from 1 to 2.
TEST_F(CursorMonitorTest, ChangesDuringAReadingCauseOneMoreReading) {
    desktop->holdReadings = true;
    call("startMonitoring");
    for (int i = 0; i < 5; ++i) {
        desktop->show(solidCursor(4, 0xFF000000u + static_cast<std::uint32_t>(i)));
    }
    drainEvents();
    EXPECT_EQ(desktop->readings, 1);

    desktop->releaseReadings();
    drainEvents();
    EXPECT_EQ(desktop->readings, 2);
    desktop->releaseReadings();
    drainEvents();
    // Both readings saw the last cursor: one report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(decodedPng(reports.front()).pixel(0, 0), 0xFF000004u);
}

TEST_F(CursorMonitorTest, WithoutChangeEventsTheCursorIsPolled) {
    desktop->canWatch = false;
    call("startMonitoring");
    drainEvents();
    // Set directly instead of through show(), so no notice is sent and only a poll can discover
    // the change.
    desktop->cursor = solidCursor(4, 0xFF778899);
    // The first report comes from starting, the second from a poll. The 20 seconds are an upper
    // limit for slow machines, not the expected time.
    EXPECT_TRUE(waitUntil([&] { return reports.size() == 2; }, 20s));
    call("stopMonitoring");
    // A poll still running after the stop would raise this count within the three intervals waited
    // below.
    const int readings = desktop->readings;
    (void)waitUntil([] { return false; }, 3 * CursorMonitor::kPollingInterval);
    EXPECT_EQ(desktop->readings, readings);
}

TEST_F(CursorMonitorTest, AnUnencodableCursorIsLoggedOnceAndNotReported) {
    CursorImage broken = solidCursor(4, 0xFF000000);
    // Leaves 15 pixels for a 4 by 4 picture that needs 16.
    broken.pixels.pop_back(); // fewer pixels than its size
    desktop->cursor = broken;
    call("startMonitoring");
    drainEvents();
    desktop->show(broken);
    drainEvents();
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(log.messages(kLogSource).count(QStringLiteral("Failed to convert cursor to PNG")), 1);
}

TEST_F(CursorMonitorTest, GetCurrentCursorAnswersWithoutMonitoringOrForgettingTheLastReport) {
    const ChannelValue current = call("getCurrentCursor");
    ASSERT_TRUE(current.is_object());
    EXPECT_EQ(current, *CursorMonitor::cursorData(*desktop->cursor));
    EXPECT_TRUE(reports.empty());

    // A one-off reading does not count as reported: starting still reports.
    call("startMonitoring");
    drainEvents();
    EXPECT_EQ(reports.size(), 1u);
    // A one-off reading must not clear what was last reported either, or the unchanged cursor
    // shown next would be reported again.
    call("getCurrentCursor");
    desktop->show(desktop->cursor);
    drainEvents();
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(CursorMonitorTest, OtherMethodsAreNotImplemented) {
    EXPECT_THROW(call("getCursor"), MethodNotImplementedException);
}

// Premultiplied pixels as X keeps them, and the straight ones the PNG holds.
TEST(CursorImageTest, PremultipliedAlphaIsUndone) {
    // Each colour channel is multiplied by 255, divided by alpha, rounded and capped at 255. For
    // 0x80404040 that is 64 * 255 / 128 = 127.5, so 128 or 0x80. For 0x40FF8010 the lowest channel
    // gives 16 * 255 / 64 = 63.75, so 0x40, while the other two exceed 255 and are capped.
    const struct {
        std::uint32_t premultiplied;
        std::uint32_t straight;
    } kCases[] = {
        {0xFF102030, 0xFF102030}, // opaque: unchanged
        {0x00000000, 0x00000000}, // transparent
        {0x00FFFFFF, 0x00000000}, // transparent with colour left over: black
        {0x80008000, 0x8000FF00}, // half green
        {0x80404040, 0x80808080}, // half grey, rounded
        {0x01010101, 0x01FFFFFF}, // nearly transparent white
        {0x40FF8010, 0x40FFFF40}, // channels above alpha: at most 255
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(zib::native::unpremultiplied(c.premultiplied), c.straight) << std::hex << c.premultiplied;
        // The same value must survive the PNG round trip, which fails if the encoder is handed
        // premultiplied pixels.
        const QImage png = QImage::fromData(*solidCursor(1, c.premultiplied).pngData(), "PNG");
        EXPECT_EQ(png.pixel(0, 0), c.straight) << std::hex << c.premultiplied;
    }
}

// GetCursorImage replies as a server could send them: the size is the
// server's word, and so is the length of what follows.
TEST(X11CursorReplyTest, TheServersSizeIsBounded) {
    const int side = X11CursorSource::kMaxCursorSide;
    // The oversized cases send every pixel they claim, so only the limit on the side can refuse
    // them. The empty case needs no pixels at all, so it must be refused for its zero width and
    // not for a shortage.
    const struct {
        const char* name;
        std::uint16_t width;
        std::uint16_t height;
        std::uint32_t pixelsSent;
        bool taken;
    } kCases[] = {
        {"largest", static_cast<std::uint16_t>(side), static_cast<std::uint16_t>(side),
         static_cast<std::uint32_t>(side * side), true},
        {"too wide", static_cast<std::uint16_t>(side + 1), 1, static_cast<std::uint32_t>(side + 1), false},
        {"too tall", 1, static_cast<std::uint16_t>(side + 1), static_cast<std::uint32_t>(side + 1), false},
        {"empty", 0, 5, 0, false},
        {"fewer pixels than claimed", 4, 4, 15, false},
        {"small", 4, 4, 16, true},
    };
    for (const auto& c : kCases) {
        // The fixed part, then the pixels that really came.
        std::vector<std::uint32_t> buffer(sizeof(xcb_xfixes_get_cursor_image_reply_t) / 4 + c.pixelsSent,
                                          0xFF00FF00);
        // The pixels follow the fixed part directly in memory, so the reply is laid over the start
        // of one block and passed by reference; a copy of the struct would leave them behind.
        // Zeroing it below touches only the fixed part.
        auto* reply = reinterpret_cast<xcb_xfixes_get_cursor_image_reply_t*>(buffer.data());
        *reply = {};
        // The protocol counts what follows the fixed part in units of four bytes, which here is
        // one per pixel: 15 in the short case, against the 16 that 4 by 4 requires.
        reply->length = c.pixelsSent;
        reply->width = c.width;
        reply->height = c.height;
        reply->xhot = 2;
        reply->yhot = 3;
        const std::optional<CursorImage> image = X11CursorSource::imageOf(*reply);
        ASSERT_EQ(image.has_value(), c.taken) << c.name;
        if (image) {
            EXPECT_EQ(image->width, c.width) << c.name;
            EXPECT_EQ(image->hotSpotY, 3) << c.name;
            EXPECT_EQ(image->pixels.size(), c.pixelsSent) << c.name;
            EXPECT_EQ(image->pixels.back(), 0xFF00FF00u) << c.name;
        }
    }
}

} // namespace
