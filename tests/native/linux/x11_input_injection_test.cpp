// The input injection plug-in on a private Xvfb through XTEST, as a client
// on that server receives it (zib_x_input_recorder): pointer moves, drags,
// clicks and wheel turns, keys with their modifiers, keysyms no key types,
// pasted text and the CLIPBOARD selection.

#include "channels/method_channel.h"
#include "native/linux/input_injection.h"
#include "native/linux/x11_input_poster.h"
#include "tests/app/core/log_tail.h"
#include "tests/native/linux/injection_arguments.h"
#include "tests/support/async_test.h"
#include "tests/support/input_recorder_process.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

// Texts in failure messages as text.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

using namespace zib;
using namespace zib::native;
using zibtest::InputRecorderProcess;
using zibtest::XServer;
using zibtest::injection::at;
using zibtest::injection::key;
using zibtest::injection::scrollAt;

namespace {

// Log source whose messages the tests compare as a whole list, so one extra or missing message
// from the plug-in fails them.
const QString kSource = QStringLiteral("InputInjection");

// A key event without its key code, which depends on the server's keyboard
// map: "keypress KEYSYM STATE CHARACTER" or "keyrelease KEYSYM STATE".
QString withoutKeycode(const QString& event) {
    // The recorder writes "keypress KEYCODE KEYSYM STATE CHARACTER", so word 1 is what has to go.
    // Pointer events such as "motion 480 270 0x0" do not start with "key" and come back unchanged.
    QStringList words = event.split(QLatin1Char(' '));
    if (words.size() > 1 && words.first().startsWith(QLatin1String("key"))) {
        words.removeAt(1);
    }
    return words.join(QLatin1Char(' '));
}
QStringList withoutKeycodes(const QStringList& events) {
    QStringList result;
    for (const QString& event : events) {
        result << withoutKeycode(event);
    }
    return result;
}

// Press or release and the button, without position and state.
QStringList buttons(const QStringList& events) {
    QStringList result;
    for (const QString& event : events) {
        // Keeps fields 0 to 1: "press 4 1440 810 0x0" becomes "press 4".
        result << event.section(QLatin1Char(' '), 0, 1);
    }
    return result;
}

// The text the key presses typed, in order.
QString typedText(const QStringList& events) {
    QString text;
    for (const QString& event : events) {
        const QStringList words = event.split(QLatin1Char(' '));
        // A raw key press has five words, a release has none for the character. A "-" stands for a
        // key that types nothing, such as Shift, and is skipped.
        if (words.size() == 5 && words[0] == QLatin1String("keypress") && words[4] != QLatin1String("-")) {
            // Base 16 accepts the "0x" prefix. The value is a whole code point, so 0x1f600 becomes
            // two UTF-16 units in the text, and sizes compare equal with a QString that holds the
            // same emoji.
            const char32_t character = words[4].toUInt(nullptr, 16);
            text += QString::fromUcs4(&character, 1);
        }
    }
    return text;
}

// Lower-case digits without separators, as the recorder prints selection data: "é" is c3a9 in
// UTF-8 and e9 in Latin-1.
QString hexOf(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// Starts server, recorder and plug-in in that order, so the recorder is listening before the first
// event is posted. Members are destroyed in reverse order of declaration, which leaves the server
// for after its two clients.
class X11InputInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.startXvfb()) << server.errorString().toStdString();
        recorder = std::make_unique<InputRecorderProcess>(server.environment());
        ASSERT_TRUE(recorder->start()) << recorder->errorOutput().toStdString();
        install();
    }
    // Runs while the recorder is still alive, because the delay that install() sets talks to it.
    // It also runs after a failed SetUp, when injection may still be null.
    void TearDown() override { uninstall(); }

    // The pause before spare key codes are bound anew lasts until the
    // recorder has read every key typed so far.
    void install(X11InputPosterOptions options = {}) {
        // Replaces whatever delay the caller put into options. A key event carries a key code and
        // not a keysym, so a client that reads it after the key code was bound anew would look up
        // the wrong keysym. Waiting for the answer to "sync" rules that out without a fixed sleep,
        // and the returned future is already complete.
        options.delay = [this](std::chrono::milliseconds) {
            (void)recorder->send(QStringLiteral("sync"));
            return Future<void>::completed();
        };
        injection = InputInjection::registerWith(
            std::make_unique<X11InputPoster>(server.display().toStdString(), std::move(options)));
    }
    // Lets go of the plug-in, and with it of its connection.
    void uninstall() {
        // Both steps are needed. The handler alone keeps the plug-in answering, as the last test
        // shows by dropping the pointer that registerWith returns, so resetting injection would
        // not be enough.
        MethodChannel(InputInjection::kChannelName, ChannelSide::native).setMethodCallHandler({});
        injection.reset();
    }

    // Runs the call to its end and returns the plug-in's answer. A reply that is not a boolean
    // counts as false but also records a failure, so a test that expects a refusal cannot pass on
    // a malformed reply.
    bool post(const QString& method, ChannelValue arguments) {
        const ChannelValue reply = zibtest::runAsync(
            MethodChannel(InputInjection::kChannelName).invokeMethod(method, std::move(arguments)));
        EXPECT_TRUE(reply.is_boolean()) << method.toStdString() << " answered " << reply.dump();
        return reply.is_boolean() && reply.get<bool>();
    }

    // Waits until no key code types keysym (hex) any more.
    bool waitUntilUnbound(const char* keysym) {
        // The keysym goes in as bare hex digits, for instance "keycode 20ac". The question is
        // repeated because key codes are given back some time after the key went up.
        const QString command = QStringLiteral("keycode ") + QLatin1String(keysym);
        return zibtest::waitUntil([&] { return recorder->send(command) == QLatin1String("keycode none"); });
    }

    // The next count pointer events, without motion events that leave the
    // pointer where it is (the server reports such a move after some button
    // events, and not after others).
    QStringList nextPointerEvents(qsizetype count) {
        QStringList events;
        while (events.size() < count) {
            const QStringList next = recorder->nextEvents(1);
            // The recorder had nothing more to give. The short list then fails the caller's
            // comparison instead of looping here for ever.
            if (next.isEmpty()) {
                break;
            }
            const QString& event = next.first();
            const bool motion = event.startsWith(QLatin1String("motion "));
            // The position sits at fields 1 to 2 of "motion X Y STATE" but at fields 2 to 3 of
            // "press BUTTON X Y STATE".
            const QString position =
                motion ? event.section(QLatin1Char(' '), 1, 2) : event.section(QLatin1Char(' '), 2, 3);
            // After "release 1 960 540 0x100" a "motion 960 540 0x0" is dropped. The position is
            // kept between calls and starts empty, so the first motion of a test is always
            // reported.
            if (motion && position == _pointer) {
                continue;
            }
            _pointer = position;
            events << event;
        }
        return events;
    }

    zibtest::LogTail log;
    XServer server;
    std::unique_ptr<InputRecorderProcess> recorder;
    std::shared_ptr<InputInjection> injection;

private:
    QString _pointer; // "X Y" of the last pointer event
};

// The expected numbers are fractions of a 1920 by 1080 screen: 0.25 gives 480 and 270. X reports
// the state from just before an event, so a press shows 0x0 and the release that follows shows its
// own button, 0x100 for the first and 0x400 for the third.
TEST_F(X11InputInjectionTest, PointerMovesDragsAndClicksArriveWhereThePhoneSaid) {
    ASSERT_TRUE(post(QStringLiteral("mouseMove"), at(0.25, 0.25)));
    EXPECT_EQ(nextPointerEvents(1), QStringList{QStringLiteral("motion 480 270 0x0")});

    // Left down, move, up: the move carries the held first button.
    ASSERT_TRUE(post(QStringLiteral("mouseDown"), at(0.25, 0.25, 0)));
    ASSERT_TRUE(post(QStringLiteral("mouseMove"), at(0.5, 0.5)));
    ASSERT_TRUE(post(QStringLiteral("mouseUp"), at(0.5, 0.5, 0)));
    EXPECT_EQ(nextPointerEvents(3),
              (QStringList{QStringLiteral("press 1 480 270 0x0"), QStringLiteral("motion 960 540 0x100"),
                           QStringLiteral("release 1 960 540 0x100")}));

    // The phone's button 1 is X button 3, the right one. The press comes at a new place, so the
    // pointer has to move to 1440, 540 before the button goes down.
    ASSERT_TRUE(post(QStringLiteral("mouseDown"), at(0.75, 0.5, 1)));
    ASSERT_TRUE(post(QStringLiteral("mouseUp"), at(0.75, 0.5, 1)));
    EXPECT_EQ(nextPointerEvents(3),
              (QStringList{QStringLiteral("motion 1440 540 0x0"), QStringLiteral("press 3 1440 540 0x0"),
                           QStringLiteral("release 3 1440 540 0x400")}));

    // One move, then two full clicks. The second press shows 0x0 again, which proves that the
    // button was up in between.
    ASSERT_TRUE(post(QStringLiteral("doubleClick"), at(0.1, 0.1)));
    EXPECT_EQ(nextPointerEvents(5),
              (QStringList{QStringLiteral("motion 192 108 0x0"), QStringLiteral("press 1 192 108 0x0"),
                           QStringLiteral("release 1 192 108 0x100"), QStringLiteral("press 1 192 108 0x0"),
                           QStringLiteral("release 1 192 108 0x100")}));
}

// 1.0 times 1920 is 1920, one past the last column, so the accepted edge is pulled in to 1919.
// 1.0001 gives 1920.192 and is refused. The final move to 0, 0 is a marker: events arrive in
// order, so anything a refused call had posted would show up before it.
TEST_F(X11InputInjectionTest, TheScreensFarCornerIsItsLastPixelAndBeyondIsRefused) {
    ASSERT_TRUE(post(QStringLiteral("mouseMove"), at(1.0, 1.0)));
    EXPECT_FALSE(post(QStringLiteral("mouseMove"), at(1.0001, 1.0)));
    EXPECT_FALSE(post(QStringLiteral("mouseDown"), at(0.5, 1.0001, 0)));
    ASSERT_TRUE(post(QStringLiteral("mouseMove"), at(0.0, 0.0)));
    // Nothing arrived between the two moves.
    EXPECT_EQ(nextPointerEvents(2),
              (QStringList{QStringLiteral("motion 1919 1079 0x0"), QStringLiteral("motion 0 0 0x0")}));
    // The message carries the pixel position before it is pulled in, so 1080.0 appears here
    // although the last row is 1079.
    EXPECT_EQ(log.messages(kSource),
              (QStringList{QStringLiteral("Coordinates out of bounds: (1920.192, 1080.0)"),
                           QStringLiteral("Coordinates out of bounds: (960.0, 1080.108)")}));
}

// Buttons 4 and 5 are wheel up and down, 6 and 7 left and right. A delta of 240 makes two clicks
// of button 4, and -120 on both axes makes one of button 5 and then one of button 7.
TEST_F(X11InputInjectionTest, TheWheelTurnsOneClickPer120UnitsInEachDirection) {
    const auto scroll = [&](double deltaX, double deltaY) {
        return post(QStringLiteral("scroll"), scrollAt(0.75, 0.75, deltaX, deltaY));
    };
    // Parks the pointer elsewhere first, so that the scroll's own move to 1440, 810 is visible.
    ASSERT_TRUE(post(QStringLiteral("mouseMove"), at(0.25, 0.25)));
    ASSERT_TRUE(scroll(0.0, 240.0));
    // The wheel turns where the phone scrolls.
    EXPECT_EQ(nextPointerEvents(2),
              (QStringList{QStringLiteral("motion 480 270 0x0"), QStringLiteral("motion 1440 810 0x0")}));
    EXPECT_EQ(buttons(nextPointerEvents(4)),
              (QStringList{QStringLiteral("press 4"), QStringLiteral("release 4"), QStringLiteral("press 4"),
                           QStringLiteral("release 4")}));
    ASSERT_TRUE(scroll(-120.0, -120.0));
    // Half a click each time: the first 60 turns nothing and is carried over, the second completes
    // 120 and gives a single click of button 6.
    ASSERT_TRUE(scroll(60.0, 0.0));
    ASSERT_TRUE(scroll(60.0, 0.0));
    EXPECT_EQ(
        buttons(nextPointerEvents(6)),
        (QStringList{QStringLiteral("press 5"), QStringLiteral("release 5"), QStringLiteral("press 7"),
                     QStringLiteral("release 7"), QStringLiteral("press 6"), QStringLiteral("release 6")}));
}

// 0xFFE1 is the left Shift key and 0x61 is "a". With Shift down the same key yields keysym 0x41,
// and state 0x1 is the Shift bit.
TEST_F(X11InputInjectionTest, ShiftHeldByThePhoneMakesACapitalAndAnUpperCaseKeysymTypesOne) {
    ASSERT_TRUE(post(QStringLiteral("keyDown"), key(0xFFE1)));
    ASSERT_TRUE(post(QStringLiteral("keyDown"), key(0x61)));
    ASSERT_TRUE(post(QStringLiteral("keyUp"), key(0x61)));
    ASSERT_TRUE(post(QStringLiteral("keyUp"), key(0xFFE1)));
    EXPECT_EQ(withoutKeycodes(recorder->nextEvents(4)),
              (QStringList{QStringLiteral("keypress 0xffe1 0x0 -"), QStringLiteral("keypress 0x41 0x1 0x41"),
                           QStringLiteral("keyrelease 0x41 0x1"), QStringLiteral("keyrelease 0xffe1 0x1")}));
    EXPECT_EQ(injection->activeModifiers(), 0u);

    // "A" alone: Shift goes down and up around its press.
    ASSERT_TRUE(post(QStringLiteral("keyPress"), key(0x41)));
    EXPECT_EQ(withoutKeycodes(recorder->nextEvents(4)),
              (QStringList{QStringLiteral("keypress 0xffe1 0x0 -"), QStringLiteral("keypress 0x41 0x1 0x41"),
                           QStringLiteral("keyrelease 0xffe1 0x1"), QStringLiteral("keyrelease 0x61 0x0")}));
}

// 0xFFEB is the left Super key and 0x40 the Mod4 bit it sets. The second "x" arrives with state
// 0x0, so the modifier did not outlast its key up.
TEST_F(X11InputInjectionTest, SuperIsHeldAsARealModifierUntilItsKeyUp) {
    ASSERT_TRUE(post(QStringLiteral("keyDown"), key(0xFFEB)));
    ASSERT_TRUE(post(QStringLiteral("keyPress"), key(0x78)));
    ASSERT_TRUE(post(QStringLiteral("keyUp"), key(0xFFEB)));
    ASSERT_TRUE(post(QStringLiteral("keyPress"), key(0x78)));
    EXPECT_EQ(withoutKeycodes(recorder->nextEvents(6)),
              (QStringList{QStringLiteral("keypress 0xffeb 0x0 -"), QStringLiteral("keypress 0x78 0x40 0x78"),
                           QStringLiteral("keyrelease 0x78 0x40"), QStringLiteral("keyrelease 0xffeb 0x40"),
                           QStringLiteral("keypress 0x78 0x0 0x78"), QStringLiteral("keyrelease 0x78 0x0")}));
}

TEST_F(X11InputInjectionTest, AKeysymNoKeyTypesArrivesAsItselfAndItsKeyCodeIsFreedAfterwards) {
    ASSERT_TRUE(post(QStringLiteral("keyPress"), key(0x20AC)));
    // The character wins over the key code: 0x65 would be "e", yet "ж" arrives. X writes such a
    // character as 0x1000000 plus its code point, here U+0436, hence 0x1000436.
    ASSERT_TRUE(post(QStringLiteral("keyPress"), {{"keyCode", 0x65}, {"character", "ж"}}));
    EXPECT_EQ(withoutKeycodes(recorder->nextEvents(4)),
              (QStringList{QStringLiteral("keypress 0x20ac 0x0 -"), QStringLiteral("keyrelease 0x20ac 0x0"),
                           QStringLiteral("keypress 0x1000436 0x0 0x436"),
                           QStringLiteral("keyrelease 0x1000436 0x0")}));
    EXPECT_TRUE(waitUntilUnbound("20ac"));
    EXPECT_TRUE(waitUntilUnbound("1000436"));
}

TEST_F(X11InputInjectionTest, AHeldSpareKeyStaysBoundUntilItsKeyUp) {
    uninstall();
    X11InputPosterOptions restoreAtOnce;
    // With no delay the restore is due at once, so the test can tell that it is the held key, and
    // not the waiting time, that keeps the binding.
    restoreAtOnce.spareKeyRestoreDelay = std::chrono::milliseconds(0);
    install(restoreAtOnce);
    ASSERT_TRUE(post(QStringLiteral("keyDown"), key(0x20AC)));
    ASSERT_EQ(withoutKeycodes(recorder->nextEvents(1)), QStringList{QStringLiteral("keypress 0x20ac 0x0 -")});
    // The restore has come and gone: the held key keeps its keysym.
    zibtest::drainEvents();
    EXPECT_NE(recorder->send(QStringLiteral("keycode 20ac")), QStringLiteral("keycode none"));
    ASSERT_TRUE(post(QStringLiteral("keyUp"), key(0x20AC)));
    // Compares the event's name alone, because the key code may already be unbound when the
    // recorder looks up its keysym. value(0) gives an empty string if no event came, which fails
    // the comparison.
    EXPECT_EQ(recorder->nextEvents(1).value(0).section(QLatin1Char(' '), 0, 0), QStringLiteral("keyrelease"));
    EXPECT_TRUE(waitUntilUnbound("20ac"));
}

TEST_F(X11InputInjectionTest, ClosingThePluginReleasesHeldKeysAndFreesItsKeyCodes) {
    ASSERT_TRUE(post(QStringLiteral("keyDown"), key(0xFFEB)));
    ASSERT_TRUE(post(QStringLiteral("keyDown"), key(0x20AC)));
    // Takes the two presses off the queue, so that the next two events are the releases.
    EXPECT_EQ(recorder->nextEvents(2).size(), 2);
    uninstall();
    // The keys go up in no particular order.
    QStringList released;
    for (const QString& event : recorder->nextEvents(2)) {
        // Keeps the name and the keysym. The state is left out because it depends on the order:
        // the 0x20ac release carries the Super bit only if Super is still down.
        released << event.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ') +
                        event.section(QLatin1Char(' '), 2, 2);
    }
    released.sort();
    EXPECT_EQ(released,
              (QStringList{QStringLiteral("keyrelease 0x20ac"), QStringLiteral("keyrelease 0xffeb")}));
    EXPECT_TRUE(waitUntilUnbound("20ac"));
}

TEST_F(X11InputInjectionTest, PastedTextArrivesWholeAndInOrderAndStaysOnTheClipboard) {
    // Letters, capitals, shifted punctuation, Latin-1 and other accents,
    // emoji beyond 16 bits, tabs and every kind of line break; Cyrillic and
    // Greek need more keysyms than the keyboard has spare key codes.
    const QStringList pieces = {
        QStringLiteral("The quick brown fox "),
        QStringLiteral("JUMPS over "),
        QStringLiteral("café "),
        QStringLiteral("naïve Grüße "),
        QStringLiteral("ß€łΩж "),
        QString::fromUtf8("😀🚀 "),
        QStringLiteral("{[(<>)]} !@#$%^&*_+|~`\"':;?,./\\-= "),
        QStringLiteral("\n"),
        QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю. "),
        QStringLiteral("\t"),
        QStringLiteral("ΞΕΣΚΕΠΑΖΩ ΤΗΝ ΨΥΧΟΦΘΟΡΑ ΒΔΕΛΥΓΜΙΑ ξεσκεπάζω τὴν ψυχοφθόρα βδελυγμία "),
        QStringLiteral("\r\n"),
        QStringLiteral("é"),
        QStringLiteral("\r"),
    };
    constexpr int kLength = 5000; // code points
    QList<uint> codePoints;
    // Repeats the pieces until there are enough and cuts the surplus. Counting and cutting in code
    // points keeps an emoji at the end from being split into half a surrogate pair.
    for (int i = 0; codePoints.size() < kLength; ++i) {
        codePoints += pieces[i % pieces.size()].toUcs4();
    }
    codePoints.resize(kLength);
    const QString text =
        QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), kLength);
    QString expected = text;
    // The pair has to be replaced first. Otherwise the "\r" of "\r\n" would become a line break of
    // its own and the expected text would have two.
    expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'));

    ASSERT_TRUE(post(QStringLiteral("pasteText"), {{"text", text.toStdString()}}));
    // Both sizes are in UTF-16 units. Stopping at "at least" lets a surplus character end the
    // wait, and the comparison below then reports it.
    EXPECT_TRUE(zibtest::waitUntil([&] { return typedText(recorder->events()).size() >= expected.size(); }));
    EXPECT_EQ(typedText(recorder->events()), expected);

    // The clipboard holds the text as it was pasted, with its "\r\n" and "\r", unlike the typed
    // text.
    const QString utf8 = QStringLiteral("selection UTF8_STRING ") + hexOf(text.toUtf8());
    EXPECT_EQ(recorder->send(QStringLiteral("convert UTF8_STRING")), utf8);
    EXPECT_EQ(recorder->send(QStringLiteral("convert TARGETS")),
              QStringLiteral("selection ATOM TARGETS,UTF8_STRING,STRING"));
    EXPECT_EQ(recorder->send(QStringLiteral("convert STRING")), QStringLiteral("selection none"))
        << "the text is not all Latin-1";
    EXPECT_EQ(recorder->send(QStringLiteral("convert TIMESTAMP")), QStringLiteral("selection none"));

    // This text fits into Latin-1, so the same STRING request that was refused above now gets the
    // bytes 4772fcdf65. It also shows that a second paste takes the place of the first on the
    // clipboard.
    const QString latin1 = QStringLiteral("Grüße");
    ASSERT_TRUE(post(QStringLiteral("pasteText"), {{"text", latin1.toStdString()}}));
    EXPECT_EQ(recorder->send(QStringLiteral("convert STRING")),
              QStringLiteral("selection STRING ") + hexOf(latin1.toLatin1()));
}

TEST(X11InputPosterTest, WithoutADisplayNothingIsTrustedAndNothingPosted) {
    zibtest::LogTail log;
    // No server answers on this display. The returned pointer is dropped, as the registered
    // handler is enough to keep the calls answered.
    InputInjection::registerWith(std::make_unique<X11InputPoster>(":65000"));
    const MethodChannel channel(InputInjection::kChannelName);
    EXPECT_EQ(zibtest::runAsync(channel.invokeMethod(QStringLiteral("checkAccessibility"))),
              ChannelValue(false));
    EXPECT_EQ(zibtest::runAsync(channel.invokeMethod(QStringLiteral("mouseMove"), at(0.5, 0.5))),
              ChannelValue(false));
    EXPECT_EQ(zibtest::runAsync(channel.invokeMethod(QStringLiteral("pasteText"), {{"text", "a"}})),
              ChannelValue(false));
    // Three calls, three messages: a call without a connection is reported again and not just the
    // first time.
    EXPECT_EQ(log.messages(kSource), QStringList(3, QStringLiteral("Accessibility permissions not granted")));
    // The handler is registered under the channel's name and would otherwise go on answering after
    // this test.
    MethodChannel(InputInjection::kChannelName, ChannelSide::native).setMethodCallHandler({});
}

} // namespace
