// The cursor monitor plug-in on a private Xvfb: a test application sets the
// cursors of its windows and the pointer moves over them; each new cursor
// reaches the app end as one "onCursorChanged" with its picture, hot spot and
// size, and a cursor that looks the same as the last sends nothing.

#include "channels/method_channel.h"
#include "native/linux/cursor_monitor.h"
#include "tests/support/app_window_process.h"
#include "tests/support/async_test.h"
#include "tests/support/x_server.h"

#include <QImage>
#include <gtest/gtest.h>

using namespace zib;
using namespace zibtest;
using zib::native::CursorMonitor;

namespace {

constexpr std::chrono::seconds kPatience{20};
// The test application's ARGB cursor (tests/support/x_app_window.cpp).
constexpr int kArgbSide = 32;
constexpr double kArgbHotSpotX = 5;
constexpr double kArgbHotSpotY = 7;
constexpr QRgb kOpaqueRed = 0xFFFF0000;
constexpr QRgb kHalfGreen = 0x8000FF00; // straight alpha of its premultiplied 0x80008000

QImage decodedPng(const ChannelValue& data) {
    const QByteArray png =
        QByteArray::fromBase64(QByteArray::fromStdString(data.at("imageData").get<std::string>()));
    return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32);
}

class X11CursorMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.startXvfb(800, 600)) << server.errorString().toStdString();
        app = std::make_unique<AppWindowProcess>(server.environment());
        ASSERT_TRUE(app->start()) << app->errorOutput().toStdString();
        ChannelRegistry::shared().clear();
        appEnd.setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
            reports.push_back(call.arguments);
            result.success();
        });
        CursorMonitor::registerWith(ChannelRegistry::shared(), server.display().toStdString());
    }
    void TearDown() override {
        // Drops the monitor and its X connection before the server goes.
        ChannelRegistry::shared().clear();
        drainEvents();
    }

    ChannelValue call(const char* method) {
        return await(spawn(appEnd.invokeMethod(QString::fromLatin1(method))));
    }

    // Shows the cursor of window by moving the pointer over it; the report it
    // caused, or null when none came.
    ChannelValue showAndReport(std::uint32_t window) {
        const std::size_t before = reports.size();
        EXPECT_TRUE(app->movePointer(window, 10, 10));
        if (!waitUntil([&] { return reports.size() > before; }, kPatience)) {
            return nullptr;
        }
        settle();
        EXPECT_EQ(reports.size(), before + 1) << "one change, one report";
        return reports.back();
    }

    // A reading through the same X connection comes back after everything the
    // monitor asked for before it, and the events in between are handled.
    void settle() {
        (void)call("getCurrentCursor");
        drainEvents();
    }

    XServer server;
    std::unique_ptr<AppWindowProcess> app;
    MethodChannel appEnd{CursorMonitor::kChannelName};
    std::vector<ChannelValue> reports;
};

TEST_F(X11CursorMonitorTest, EachNewCursorReachesTheAppOnce) {
    const auto arrowWindow = app->open("at=0,0 size=100x100");
    const auto ibeamWindow = app->open("at=200,0 size=100x100");
    const auto argbWindow = app->open("at=400,0 size=100x100");
    const auto secondArrowWindow = app->open("at=0,200 size=100x100");
    ASSERT_TRUE(arrowWindow && ibeamWindow && argbWindow && secondArrowWindow);
    ASSERT_TRUE(app->setCursor(*arrowWindow, QStringLiteral("arrow")));
    ASSERT_TRUE(app->setCursor(*ibeamWindow, QStringLiteral("ibeam")));
    ASSERT_TRUE(app->setCursor(*argbWindow, QStringLiteral("argb")));
    ASSERT_TRUE(app->setCursor(*secondArrowWindow, QStringLiteral("arrow")));
    ASSERT_TRUE(app->movePointer(*argbWindow, 10, 10));

    call("startMonitoring");
    ASSERT_TRUE(waitUntil([&] { return !reports.empty(); }, kPatience)) << "the current cursor at start";
    settle();
    ASSERT_EQ(reports.size(), 1u);
    {
        const ChannelValue& argb = reports.front();
        EXPECT_EQ(argb.at("width"), static_cast<double>(kArgbSide));
        EXPECT_EQ(argb.at("height"), static_cast<double>(kArgbSide));
        EXPECT_EQ(argb.at("hotSpotX"), kArgbHotSpotX);
        EXPECT_EQ(argb.at("hotSpotY"), kArgbHotSpotY);
        const QImage image = decodedPng(argb);
        ASSERT_EQ(image.size(), QSize(kArgbSide, kArgbSide));
        EXPECT_EQ(image.pixel(0, 0), kOpaqueRed);
        EXPECT_EQ(image.pixel(kArgbSide - 1, kArgbSide / 2 - 1), kOpaqueRed);
        EXPECT_EQ(image.pixel(0, kArgbSide / 2), kHalfGreen);
        EXPECT_EQ(image.pixel(kArgbSide - 1, kArgbSide - 1), kHalfGreen);
    }

    const ChannelValue arrow = showAndReport(*arrowWindow);
    const ChannelValue ibeam = showAndReport(*ibeamWindow);
    for (const ChannelValue* font : {&arrow, &ibeam}) {
        ASSERT_TRUE(font->is_object());
        const QImage image = decodedPng(*font);
        EXPECT_EQ(image.width(), font->at("width").get<double>());
        EXPECT_EQ(image.height(), font->at("height").get<double>());
        EXPECT_LT(font->at("hotSpotX").get<double>(), image.width());
        EXPECT_LT(font->at("hotSpotY").get<double>(), image.height());
    }
    EXPECT_NE(arrow.at("hash"), ibeam.at("hash"));
    EXPECT_NE(arrow.at("imageData"), ibeam.at("imageData"));

    // Another cursor object with the arrow's picture: nothing new to report.
    ASSERT_TRUE(app->movePointer(*arrowWindow, 10, 10));
    ASSERT_TRUE(waitUntil([&] { return reports.size() == 4; }, kPatience));
    ASSERT_TRUE(app->movePointer(*secondArrowWindow, 10, 10));
    settle();
    EXPECT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports.back(), arrow);

    // Stopped, the monitor reports nothing; started again, it reports the
    // cursor it sees at once.
    call("stopMonitoring");
    ASSERT_TRUE(app->movePointer(*ibeamWindow, 10, 10));
    settle();
    EXPECT_EQ(reports.size(), 4u);
    call("startMonitoring");
    ASSERT_TRUE(waitUntil([&] { return reports.size() == 5; }, kPatience));
    EXPECT_EQ(reports.back(), ibeam);
}

TEST_F(X11CursorMonitorTest, GetCurrentCursorAnswersWithoutMonitoring) {
    const auto window = app->open("at=0,0 size=100x100");
    ASSERT_TRUE(window && app->setCursor(*window, QStringLiteral("argb")));
    ASSERT_TRUE(app->movePointer(*window, 50, 50));
    const ChannelValue current = call("getCurrentCursor");
    ASSERT_TRUE(current.is_object());
    EXPECT_EQ(current.at("hotSpotX"), kArgbHotSpotX);
    EXPECT_EQ(decodedPng(current).pixel(0, kArgbSide - 1), kHalfGreen);
    EXPECT_TRUE(reports.empty());
}

} // namespace
