// zib-phone as a desktop client, end to end: the real relay, the real zib-host
// on a private Xvfb with openbox and two application windows, and zib-phone's
// desktop commands run as processes. What each command does is checked on
// the X server itself (the recording client's events, the root's active
// window, a window's geometry) or in the picture it wrote. Two phones
// connected in-process show the capture following what they watch.

#include "tests/support/test_desktop.h"
#include "tests/support/x_pattern.h"
#include "tools/phone/phone_connection.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

using nlohmann::json;
using zibphone::PhoneConnection;
using zibtest::TestDesktop;

namespace {

// Checks zib-phone's desktop commands by running them as processes, then looking for the effect in
// the X server, the recorded input, the saved picture or the command's own output. Each suite
// starts one desktop and shares it among its tests, so recorded events and logged calls pile up
// from test to test; the tests therefore count from a remembered position, or read past what is
// already there. Effects that arrive after a command returns are awaited with waitUntil. The last
// suite keeps two phones connected within the test process and follows the capture through the
// host's shared memory segments.
constexpr auto kConnectTimeout = std::chrono::seconds(60);

// The test suites' desktops, each shared by the suite's tests.
template <bool Recorder>
class PhoneCommandsOnTheDesktop : public ::testing::Test {
protected:
    // The recording client and the colour bars are alternatives: input tests get the recorder, the
    // others the pattern. A test that uses the one its suite lacks has nothing to work on.
    static void SetUpTestSuite() { desktop = new TestDesktop({.recorder = Recorder, .pattern = !Recorder}); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    // Trouble while the desktop was built is kept in failure. A fatal failure here skips the test
    // body, which dereferences the desktop's parts without checking them.
    void SetUp() override { ASSERT_TRUE(desktop->failure.isEmpty()) << desktop->failure.toStdString(); }

    // Runs zib-phone with arguments as the suite's paired phone.
    static zibtest::PhoneRun phone(const QStringList& arguments) {
        // The timeout is an option of zib-phone itself, so it goes in front of the command and its
        // arguments.
        return zibtest::runPhone(desktop->host(), desktop->paired.phoneFolders.front(),
                                 QStringList{QStringLiteral("--timeout"), QStringLiteral("60")} + arguments);
    }

    // Each instantiation of the template has its own pointer, so the two suites do not share a
    // desktop.
    inline static TestDesktop* desktop = nullptr;
};

using PhoneDesktopCommands = PhoneCommandsOnTheDesktop<false>;
using PhoneInputCommands = PhoneCommandsOnTheDesktop<true>;

::testing::AssertionResult succeeded(const zibtest::PhoneRun& run, TestDesktop& desktop) {
    if (run.status == 0) {
        return ::testing::AssertionSuccess();
    }
    // Adds the host's output as well, because a command's failure may have its cause on the host's
    // side.
    return ::testing::AssertionFailure() << "zib-phone exited with " << run.status << ":\n"
                                         << run.output.toStdString() << "\nhost:\n"
                                         << desktop.host().output().toStdString();
}

TEST_F(PhoneDesktopCommands, ScreenshotShowsTheScreenAsDecoded) {
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("screen.png"));
    const auto run = phone({QStringLiteral("screenshot"), file});
    ASSERT_TRUE(succeeded(run, *desktop));
    EXPECT_TRUE(run.output.contains(QStringLiteral("saved %1 (1280x800)").arg(file))) << run.output.toStdString();
    const QImage image(file);
    // Stops the test on a wrong or unreadable picture, so the sampling below stays inside the
    // image.
    ASSERT_EQ(image.size(), QSize(TestDesktop::kWidth, TestDesktop::kHeight));
    // Sampled low on the screen: clear of the windows however the window
    // manager stacks them.
    const int y = image.height() * 19 / 20;
    for (int bar = 0; bar < 8; ++bar) {
        // Midway between this bar's start and the next one's, away from the edges, where lossy
        // video mixes neighbouring colours. Bar 7 asks for the start of bar 8, the right end of
        // the picture.
        const int x = (zibtest::barStart(bar, image.width()) + zibtest::barStart(bar + 1, image.width())) / 2;
        const QRgb seen = image.pixel(x, y);
        const zibtest::Rgb expected = zibtest::kBarColours[static_cast<std::size_t>(bar)];
        // The picture went through a video codec, so each colour is compared with a tolerance of
        // 40 rather than exactly.
        EXPECT_TRUE(zibtest::nearColour({static_cast<uint8_t>(qRed(seen)), static_cast<uint8_t>(qGreen(seen)),
                                         static_cast<uint8_t>(qBlue(seen))},
                                        expected, 40))
            << "bar " << bar << " at " << x << "," << y << " is " << qRed(seen) << "," << qGreen(seen) << ","
            << qBlue(seen);
    }
}

TEST_F(PhoneDesktopCommands, WindowsListsTheApplicationWindows) {
    const auto run = phone({QStringLiteral("windows")});
    ASSERT_TRUE(succeeded(run, *desktop));
    for (const auto& [id, line] : {std::pair{*desktop->notes, QStringLiteral("Editor  \"notes\"  ")},
                                   std::pair{*desktop->photos, QStringLiteral("Viewer  \"photos\"  ")}}) {
        // Matches one whole line, such as 12 *  Editor  "notes"  0.1,0.2 0.3x0.4, with the star
        // optional. The multiline option lets ^ and $ match at every line of the output, not just
        // at its two ends.
        const QRegularExpression listed(QStringLiteral("^%1( \\*)?  %2[0-9.]+,[0-9.]+ [0-9.]+x[0-9.]+$")
                                            .arg(id)
                                            .arg(QRegularExpression::escape(line)),
                                        QRegularExpression::MultilineOption);
        EXPECT_TRUE(listed.match(run.output).hasMatch()) << listed.pattern().toStdString() << "\n"
                                                          << run.output.toStdString();
    }
}

TEST_F(PhoneDesktopCommands, FocusActivatesTheWindow) {
    // Notes comes twice so that the focus must really move: whichever window is active at the
    // start, at least two of the three steps change it.
    for (const std::uint32_t window : {*desktop->notes, *desktop->photos, *desktop->notes}) {
        const auto run = phone({QStringLiteral("focus"), QString::number(window)});
        ASSERT_TRUE(succeeded(run, *desktop));
        EXPECT_TRUE(run.output.contains(QStringLiteral("focused %1").arg(window)));
        // The active window is read from the X server and may follow the command's answer late,
        // hence the wait. No active window compares unequal and keeps it waiting.
        EXPECT_TRUE(zibtest::waitUntil([&] { return desktop->app->activeWindow() == window; }))
            << "active: " << desktop->app->activeWindow().value_or(0) << ", wanted " << window;
    }
    const auto unknown = phone({QStringLiteral("focus"), QStringLiteral("12345")});
    // Status 1 is the host's refusal of a well-formed command; arguments that are wrong in
    // themselves give 2, as BadArgumentsAreRefusedBeforeConnecting checks.
    EXPECT_EQ(unknown.status, 1) << unknown.output.toStdString();
    EXPECT_TRUE(unknown.output.contains(QStringLiteral("the host could not focus window 12345")))
        << unknown.output.toStdString();
}

TEST_F(PhoneDesktopCommands, FitPutsTheWindowInTheRegion) {
    const std::uint32_t window = *desktop->photos;
    // Left, top, width and height as fractions of the screen: on 1280x800 this is the region at
    // 640,0 that is 640 wide and 800 high.
    const auto run = phone({QStringLiteral("fit"), QString::number(window), QStringLiteral("0.5"),
                            QStringLiteral("0"), QStringLiteral("0.5"), QStringLiteral("1")});
    ASSERT_TRUE(succeeded(run, *desktop));
    EXPECT_TRUE(run.output.contains(QStringLiteral("fitted %1 to 0.500,0.000 0.500x1.000").arg(window)))
        << run.output.toStdString();
    // The window's inside, as the X server has it, fills the right half but
    // for its frame.
    const auto geometry = desktop->app->geometry(window);
    ASSERT_TRUE(geometry) << desktop->app->lastAnswer().toStdString();
    const auto [x, y, width, height] = *geometry;
    constexpr int kFrame = 40; // the most a window manager's frame may take a side
    // With 40 allowed for each side of the frame, the left edge may lie from 640 to 680 and the
    // right edge from 1240 to 1280. The height can lose a frame above and below, which leaves at
    // least 720.
    EXPECT_GE(x, 640);
    EXPECT_LE(x, 640 + kFrame);
    EXPECT_LE(x + width, 1280);
    EXPECT_GE(x + width, 1280 - kFrame);
    EXPECT_GE(y, 0);
    EXPECT_LE(y + height, 800);
    EXPECT_GE(height, 800 - 2 * kFrame);
}

TEST_F(PhoneDesktopCommands, APhoneThatLeavesReleasesLockPrevention) {
    // A reference, not a copy, so the checks below see calls that are logged while the test runs.
    const QStringList& calls = desktop->screenSaver->fake.calls;
    const QString inhibit =
        QStringLiteral("Inhibit ZIB Host / ZIB connected remote session: prevent automatic idle lock");
    const QString uninhibit = QStringLiteral("UnInhibit %1").arg(zibtest::FakeScreenSaver::kCookie);
    // Earlier tests of the suite connected phones too, so finding the call in the list would prove
    // nothing; the count has to grow.
    const auto before = calls.count(inhibit);
    ASSERT_TRUE(succeeded(phone({QStringLiteral("watch"), QStringLiteral("--seconds"), QStringLiteral("2")}),
                          *desktop));
    EXPECT_GT(calls.count(inhibit), before) << calls.join('\n').toStdString();
    // The release must be the last call: one left from an earlier phone stands before this run's
    // Inhibit and does not satisfy the wait. The check for an empty list comes first because
    // last() needs an element.
    EXPECT_TRUE(zibtest::waitUntil([&] { return !calls.isEmpty() && calls.last() == uninhibit; }))
        << calls.join('\n').toStdString() << desktop->host().output().toStdString();
}

TEST_F(PhoneDesktopCommands, WatchReportsTheVideo) {
    const auto run = phone({QStringLiteral("watch"), QStringLiteral("--seconds"), QStringLiteral("3")});
    ASSERT_TRUE(succeeded(run, *desktop));
    const QRegularExpression line(QStringLiteral("^frames ([0-9]+)  fps [0-9.]+  1280x800  [0-9]+ kbit/s$"),
                                  QRegularExpression::MultilineOption);
    auto lines = line.globalMatch(run.output);
    int count = 0;
    qint64 frames = 0;
    while (lines.hasNext()) {
        // Overwritten by each line, so after the loop it holds the last line's number; earlier
        // lines may still report 0 frames.
        frames = lines.next().captured(1).toLongLong();
        ++count;
    }
    EXPECT_GE(count, 2) << run.output.toStdString();
    EXPECT_GT(frames, 0) << run.output.toStdString();
}

// The pointer position the recording client saw in an event line such as
// "press 1 333 517 0x0".
std::pair<int, int> pointOf(const QString& event) {
    // value() gives an empty string for a missing word and toInt() turns that into 0, so a short
    // line yields 0 instead of reading out of range.
    const QStringList words = event.split(QLatin1Char(' '));
    return {words.value(2).toInt(), words.value(3).toInt()};
}

TEST_F(PhoneInputCommands, ClicksLandWhereTheyWereAimed) {
    constexpr int kX = 333;
    constexpr int kY = 517;
    // Ten digits keep the fraction exact: 333/1280 is 0.26015625 and 517/800 is 0.64625. The
    // default six would give 0.260156, which is 332.99968 pixels and could be cut to 332.
    const QString x = QString::number(double(kX) / TestDesktop::kWidth, 'g', 10);
    const QString y = QString::number(double(kY) / TestDesktop::kHeight, 'g', 10);
    const struct {
        const char* option;
        QStringList buttons; // the press and release lines, by their first two words
    } cases[] = {
        {nullptr, {"press 1", "release 1"}},
        {"--right", {"press 3", "release 3"}},
        {"--double", {"press 1", "release 1", "press 1", "release 1"}},
    };
    auto& recorder = *desktop->recorder;
    // Reads past the events of earlier tests, so that the reads below begin with this test's
    // clicks. They are already there, so there is nothing to wait for.
    recorder.nextEvents(recorder.events().size(), std::chrono::milliseconds(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "left");
        QStringList arguments{QStringLiteral("click"), x, y};
        if (c.option) {
            arguments << QString::fromLatin1(c.option);
        }
        ASSERT_TRUE(succeeded(phone(arguments), *desktop));
        QStringList buttons;
        QStringList seen;
        // Takes one event at a time until the expected number of presses and releases is reached.
        // A read that returns nothing ends the loop, so a lost click shows in the comparison below
        // instead of hanging the test.
        while (buttons.size() < c.buttons.size()) {
            const QStringList next = recorder.nextEvents(1);
            if (next.isEmpty()) {
                break;
            }
            seen << next;
            // The pointer's way to the target is recorded too; it stays in seen for the failure
            // message but does not count as a button event.
            if (next.front().startsWith(QLatin1String("motion"))) {
                continue;
            }
            buttons << next.front().section(QLatin1Char(' '), 0, 1);
            const auto [atX, atY] = pointOf(next.front());
            // One pixel either way is allowed for rounding between fraction and pixel.
            EXPECT_LE(std::abs(atX - kX), 1) << next.front().toStdString();
            EXPECT_LE(std::abs(atY - kY), 1) << next.front().toStdString();
        }
        // Compares order as well as number: a double click must be press, release, press, release.
        EXPECT_EQ(buttons, c.buttons) << seen.join('\n').toStdString();
    }
}

TEST_F(PhoneInputCommands, MoveAndScrollReachTheClient) {
    auto& recorder = *desktop->recorder;
    recorder.nextEvents(recorder.events().size(), std::chrono::milliseconds(0));
    ASSERT_TRUE(succeeded(phone({QStringLiteral("move"), QStringLiteral("0.75"), QStringLiteral("0.25")}), *desktop));
    EXPECT_TRUE(zibtest::waitUntil([&] {
        // 0.75 of 1280 is 960 and 0.25 of 800 is 200. The space at the end of the pattern keeps a
        // longer number that starts with 200 from matching.
        return recorder.events().filter(QRegularExpression(QStringLiteral("^motion 960 200 "))).size() > 0;
    })) << recorder.events().join('\n').toStdString();

    // Two notches up at the middle, then one down: wheel buttons 4 and 5.
    ASSERT_TRUE(succeeded(phone({QStringLiteral("scroll"), QStringLiteral("0"), QStringLiteral("240")}), *desktop));
    ASSERT_TRUE(succeeded(phone({QStringLiteral("scroll"), QStringLiteral("0"), QStringLiteral("-120")}), *desktop));
    EXPECT_TRUE(zibtest::waitUntil([&] {
        // The counts are exact, so a doubled or lost notch fails: at 120 units a notch, 240 must
        // give two presses and -120 one. They are expected at 640,400 although the move left the
        // pointer at 960,200.
        return recorder.events().filter(QRegularExpression(QStringLiteral("^press 4 640 400 "))).size() == 2 &&
               recorder.events().filter(QRegularExpression(QStringLiteral("^press 5 640 400 "))).size() == 1;
    })) << recorder.events().join('\n').toStdString();
}

// The characters the recording client was typed, as its hex codes, from
// its events since the index from.
QString typedSince(const QStringList& events, qsizetype from) {
    QStringList characters;
    for (const QString& event : events.mid(from)) {
        // Counted from zero, word 2 of a key line is the keysym, word 3 the modifier state and
        // word 4 the character. A dash there marks a key that types none, such as Shift.
        const QString character = event.section(QLatin1Char(' '), 4, 4);
        if (event.startsWith(QLatin1String("keypress ")) && character != QLatin1String("-")) {
            characters << character;
        }
    }
    return characters.join(QLatin1Char(','));
}

TEST_F(PhoneInputCommands, TypeAndKeysReachTheFocusedClientWhole) {
    auto& recorder = *desktop->recorder;
    // Marks where this test's events begin; what earlier tests typed lies before it.
    const qsizetype from = recorder.events().size();
    ASSERT_TRUE(succeeded(phone({QStringLiteral("type"), QStringLiteral("Hi there,"), QStringLiteral("w\u00f6rld!")}),
                          *desktop));
    // The two arguments arrive joined by a space, the 0x20 after the comma's 0x2c. Comparing the
    // whole string catches lost, repeated and swapped characters alike.
    const QString expected = QStringLiteral("0x48,0x69,0x20,0x74,0x68,0x65,0x72,0x65,0x2c,0x20,0x77,0xf6,0x72,0x6c,0x64,0x21");
    EXPECT_TRUE(zibtest::waitUntil([&] { return typedSince(recorder.events(), from) == expected; }))
        << typedSince(recorder.events(), from).toStdString();

    // ctrl+c: Control held (state 0x4) while c goes down.
    const qsizetype keysFrom = recorder.events().size();
    ASSERT_TRUE(succeeded(phone({QStringLiteral("key"), QStringLiteral("ctrl+c"), QStringLiteral("Return")}),
                          *desktop));
    EXPECT_TRUE(zibtest::waitUntil([&] {
        const QStringList events = recorder.events().mid(keysFrom);
        // Finds the first press of keysym 0x63, the letter c; the search below does the same for
        // 0xff0d, Return. Both look through one local copy of the events, which is what makes
        // their positions comparable.
        const auto c = std::find_if(events.begin(), events.end(), [](const QString& event) {
            return event.startsWith(QLatin1String("keypress ")) && event.section(QLatin1Char(' '), 2, 2) == "0x63";
        });
        const auto enter = std::find_if(events.begin(), events.end(), [](const QString& event) {
            return event.startsWith(QLatin1String("keypress ")) && event.section(QLatin1Char(' '), 2, 2) == "0xff0d";
        });
        // The comparisons with end() come first because the later terms dereference the iterators.
        // Return must come after c with the Control bit clear, which shows that Control was let go
        // between the two.
        return c != events.end() && enter != events.end() && c < enter &&
               (c->section(QLatin1Char(' '), 3, 3).toUInt(nullptr, 16) & 0x4) != 0 &&
               (enter->section(QLatin1Char(' '), 3, 3).toUInt(nullptr, 16) & 0x4) == 0;
    })) << recorder.events().mid(keysFrom).join('\n').toStdString();
}

TEST_F(PhoneInputCommands, BadArgumentsAreRefusedBeforeConnecting) {
    const struct {
        QStringList arguments;
        const char* message;
    } cases[] = {
        {{"click", "1.5", "0"}, "X must be a fraction of the screen from 0 to 1"},
        {{"click", "0", "0", "--right", "--double"}, "click takes --right or --double, not both"},
        {{"key", "ctrl+NoSuchKey"}, "unknown key \"NoSuchKey\""},
        {{"fit", "1", "0.5", "0", "0.6", "1"}, "the region must lie on the screen"},
        {{"scroll", "0", "many"}, "DY must be a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto run = phone(c.arguments);
        // Status 2 stands for bad arguments, apart from the 1 of a command the host refused. In
        // the fit case each number is valid alone, and only the sum is not: 0.5 + 0.6 reaches 1.1,
        // past the right edge.
        EXPECT_EQ(run.status, 2) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QLatin1String(c.message))) << run.output.toStdString();
    }
}

// The shared memory segments of the host's screen capture: created by the
// host, the size of the screen's pixels.
int captureSegments(qint64 hostPid) {
    QFile table(QStringLiteral("/proc/sysvipc/shm"));
    if (!table.open(QIODevice::ReadOnly)) {
        // Differs from 0, so a table that cannot be read is not taken for a stopped capture.
        return -1;
    }
    int segments = 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        // simplified() folds the padding between columns into single spaces, so each column
        // becomes one entry. The heading's words convert to 0 and an empty line has a single
        // entry, so neither is counted. A screen of 1280x800 at 4 bytes a pixel takes 4096000
        // bytes.
        const QList<QByteArray> columns = line.simplified().split(' ');
        // key shmid perms size cpid ...
        if (columns.size() > 4 && columns[3].toLongLong() == qint64{TestDesktop::kWidth} * TestDesktop::kHeight * 4 &&
            columns[4].toLongLong() == hostPid) {
            ++segments;
        }
    }
    return segments;
}

// Two phones on one desktop, connected in-process: the capture runs while
// either watches and stops when both paused.
class TwoPhonesOnTheDesktop : public ::testing::Test {
protected:
    // The pattern lets the test change the screen at will, and each of the two paired phones has a
    // folder of its own.
    static void SetUpTestSuite() { desktop = new TestDesktop({.pattern = true, .phones = 2}); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(desktop->failure.isEmpty()) << desktop->failure.toStdString();
        for (const QString& folder : desktop->paired.phoneFolders) {
            zibphone::PhoneState state(folder);
            auto phone = zibtest::runAsync(PhoneConnection::open(
                state, desktop->paired.relay.baseUrl().toString(), std::chrono::seconds(10)));
            ASSERT_TRUE(phone) << "the phone cannot reach the relay";
            phone->connect();
            // Waits for a decoded frame, not just open channels, so the capture is known to be
            // running when the test body starts.
            ASSERT_TRUE(zibtest::waitUntil([&] { return phone->allChannelsOpen() && phone->decodedVideoFrames() > 0; },
                                           kConnectTimeout))
                << desktop->host().output().toStdString();
            // Added only once it is connected and decoding; TearDown disconnects just the phones
            // that got this far.
            phones.push_back(std::move(phone));
        }
    }

    void TearDown() override {
        for (const auto& phone : phones) {
            zibtest::runAsync(phone->disconnect());
        }
    }

    static bool pause(PhoneConnection& phone, bool paused) {
        // Only sends the request; the host acts on it later, so callers look for the effect in the
        // frames or the segments.
        return phone.sendText(PhoneConnection::kInput,
                              json{{"type", "set_video_paused"}, {"data", {{"paused", paused}}}}.dump());
    }

    static bool decodesMore(PhoneConnection& phone) {
        // Counts from the moment of the call, so frames decoded earlier do not help. Five more are
        // asked for, since one or two could still have been on their way.
        const std::uint64_t start = phone.decodedVideoFrames();
        return zibtest::waitUntil([&] { return phone.decodedVideoFrames() >= start + 5; });
    }

    inline static TestDesktop* desktop = nullptr;
    std::vector<std::shared_ptr<PhoneConnection>> phones;
};

TEST_F(TwoPhonesOnTheDesktop, TheCaptureRunsWhileOneWatchesAndStopsWhenBothPaused) {
    const qint64 host = desktop->host().processId();
    // Both phones are watching here, yet there is one segment: they share a single capture.
    ASSERT_EQ(captureSegments(host), 1);
    // The still screen is sent again now and then; changing it keeps the
    // watching phone's frames coming.
    ASSERT_TRUE(pause(*phones[0], true));
    ASSERT_TRUE(desktop->pattern->fill({10, 200, 30}));
    EXPECT_TRUE(decodesMore(*phones[1])) << desktop->host().output().toStdString();
    // One phone's pause must not stop the capture while the other still watches.
    EXPECT_EQ(captureSegments(host), 1);

    ASSERT_TRUE(pause(*phones[1], true));
    // The host frees the segment some time after the second pause arrives, hence the wait.
    EXPECT_TRUE(zibtest::waitUntil([&] { return captureSegments(host) == 0; }))
        << desktop->host().output().toStdString();

    // Resumes the phone that paused first while the other stays paused, so either phone alone is
    // shown to keep the capture going.
    ASSERT_TRUE(pause(*phones[0], false));
    EXPECT_TRUE(zibtest::waitUntil([&] { return captureSegments(host) == 1; }))
        << desktop->host().output().toStdString();
    // Changes the picture back from the plain fill, which gives the resumed phone new frames to
    // decode.
    ASSERT_TRUE(desktop->pattern->bars());
    EXPECT_TRUE(decodesMore(*phones[0])) << desktop->host().output().toStdString();
}

} // namespace
