// The input injection plug-in's channel logic against a recording desktop:
// argument checks, the trust check, the coordinate transform, the held
// button and modifier state, wheel clicks, keysyms and text, and the order
// and number of calls around pauses.

#include "channels/method_channel.h"
#include "native/linux/input_injection.h"
#include "tests/app/core/log_tail.h"
#include "tests/native/linux/injection_arguments.h"
#include "tests/native/linux/recording_input_poster.h"
#include "tests/support/async_test.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

// Texts in failure messages as text.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

using namespace zib;
using namespace zib::native;
using zibtest::RecordingInputPoster;
using zibtest::injection::at;
using zibtest::injection::key;
using zibtest::injection::scrollAt;

namespace {

using Journal = std::vector<std::string>;
using namespace std::chrono_literals;

// Picks the plug-in's own lines out of the log, so that the tests can compare complete lists of
// messages.
const QString kSource = QStringLiteral("InputInjection");

// Scrolls at the middle of the screen, which is why the scroll tests expect "move 960,540" first.
ChannelValue scrollBy(double deltaX, double deltaY) {
    return scrollAt(0.5, 0.5, deltaX, deltaY);
}
// Builds the journal line with the poster's own hex formatting, so that expectations and records
// are written alike.
std::string keyDown(std::uint32_t keysym) {
    return "key down " + RecordingInputPoster::hex(keysym);
}
std::string keyUp(std::uint32_t keysym) {
    return "key up " + RecordingInputPoster::hex(keysym);
}

// Runs the plug-in over a recording desktop, with pauses that take no time. The poster goes to the
// plug-in, but the Desktop behind it is shared, so tests can change its state and read its journal
// at any moment.
class InputInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        injection = InputInjection::registerWith(
            std::make_unique<RecordingInputPoster>(desktop), [this](std::chrono::milliseconds duration) {
                // Pauses go into the same journal as the input, so a test can check between which
                // events they fall.
                desktop->journal.push_back("pause " + std::to_string(duration.count()) + "ms");
                if (!holdPauses) {
                    return Future<void>::completed();
                }
                // With holdPauses set, each pause waits for its own completer, and the call that
                // asked for it stays unfinished until the test completes that one.
                heldPauses.emplace_back();
                return heldPauses.back().future();
            });
    }
    void TearDown() override {
        // An empty handler takes the plug-in off the channel. Its pause function captures this
        // fixture, so no call may reach it once the fixture is gone.
        MethodChannel(InputInjection::kChannelName, ChannelSide::native).setMethodCallHandler({});
    }

    Future<ChannelValue> start(const QString& method, ChannelValue arguments) {
        // Returns while the call may still be waiting, which the tests on pauses and pending calls
        // need; call() waits for the end.
        return spawn(MethodChannel(InputInjection::kChannelName).invokeMethod(method, std::move(arguments)));
    }
    ChannelValue call(const QString& method, ChannelValue arguments = ChannelValue::object()) {
        return zibtest::await(start(method, std::move(arguments)));
    }
    // The bool an injecting method answered.
    bool post(const QString& method, ChannelValue arguments) {
        const ChannelValue reply = call(method, std::move(arguments));
        // A reply of another kind is recorded as a failure and read as false, so that get<bool>
        // does not throw and hide the method's name.
        EXPECT_TRUE(reply.is_boolean()) << method.toStdString() << " answered " << reply.dump();
        return reply.is_boolean() && reply.get<bool>();
    }
    QStringList logged() const { return log.messages(kSource); }

    zibtest::LogTail log;
    std::shared_ptr<RecordingInputPoster::Desktop> desktop =
        std::make_shared<RecordingInputPoster::Desktop>();
    std::shared_ptr<InputInjection> injection;
    bool holdPauses = false;
    std::vector<Completer<void>> heldPauses;
};

// Every injecting method with arguments it accepts.
struct ValidCall {
    const char* method;
    ChannelValue arguments;
};
// Shared by the test of arguments that are no map and the test without trust, so a method added
// here is covered by both.
const std::vector<ValidCall>& validCalls() {
    static const std::vector<ValidCall> calls = {
        {"mouseMove", at(0.5, 0.5)},
        {"mouseDown", at(0.5, 0.5, 0)},
        {"mouseUp", at(0.5, 0.5, 0)},
        {"doubleClick", at(0.5, 0.5)},
        {"scroll", scrollBy(0.0, 120.0)},
        {"keyDown", key(0x61)},
        {"keyUp", key(0x61)},
        {"keyPress", {{"keyCode", 0x61}, {"character", "a"}}},
        {"pasteText", {{"text", "a"}}},
    };
    return calls;
}

TEST_F(InputInjectionTest, ArgumentsMissingOrOfTheWrongKindAreInvalid) {
    struct Case {
        const char* method;
        ChannelValue arguments;
        const char* message;
    };
    // Kinds are not converted: coordinates and deltas must be reals, so 1 is refused, while button
    // and keyCode must be integers, so 0.0 and 97.0 are refused. The message names the method's
    // required arguments, whichever of them was wrong.
    const Case cases[] = {
        {"mouseMove", ChannelValue::object(), "mouseMove requires x, y"},
        {"mouseMove", {{"x", 0.5}, {"y", 1}}, "mouseMove requires x, y"}, // an integer is no real
        {"mouseMove", {{"x", "0.5"}, {"y", 0.5}}, "mouseMove requires x, y"},
        {"mouseDown", at(0.5, 0.5), "mouseDown requires x, y, button"},
        {"mouseDown", {{"x", 0.5}, {"y", 0.5}, {"button", 0.0}}, "mouseDown requires x, y, button"},
        {"mouseUp", {{"x", 0.5}, {"button", 0}}, "mouseUp requires x, y, button"},
        {"doubleClick", {{"y", 0.5}}, "doubleClick requires x, y"},
        {"scroll", {{"x", 0.5}, {"y", 0.5}, {"deltaX", 0.0}}, "scroll requires x, y, deltaX, deltaY"},
        {"scroll",
         {{"x", 0.5}, {"y", 0.5}, {"deltaX", 1}, {"deltaY", 1.0}},
         "scroll requires x, y, deltaX, deltaY"},
        {"keyDown", {{"keyCode", 97.0}}, "keyDown requires keyCode"},
        {"keyUp", {{"keyCode", "a"}}, "keyUp requires keyCode"},
        {"keyPress", {{"character", "a"}}, "keyPress requires keyCode"},
        {"pasteText", ChannelValue::object(), "pasteText requires text"},
        {"pasteText", {{"text", 5}}, "pasteText requires text"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Adds three values that are no map for each of the nine methods, 27 cases on top of the 14
    // above. These get one common message, because the check for a map comes before the check of
    // single arguments.
    for (const ValidCall& valid : validCalls()) {
        for (const ChannelValue& notAMap :
             {ChannelValue(nullptr), ChannelValue::array({0.5, 0.5}), ChannelValue("x")}) {
            all.push_back({valid.method, notAMap, "Expected dictionary arguments"});
        }
    }
    for (const Case& c : all) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments.dump());
        try {
            call(QString::fromLatin1(c.method), c.arguments);
            ADD_FAILURE() << "expected INVALID_ARGS";
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code, QStringLiteral("INVALID_ARGS"));
            EXPECT_EQ(error.message, QString::fromLatin1(c.message));
            EXPECT_TRUE(error.details.is_null());
        }
    }
    // Refusal comes before any effect: not even the pointer was moved for a call whose button was
    // wrong.
    EXPECT_EQ(desktop->journal, Journal{});
}

TEST_F(InputInjectionTest, UnknownMethodsAreNotImplementedOnceTheArgumentsAreAMap) {
    EXPECT_THROW(call(QStringLiteral("mouseWheel"), ChannelValue::object()), MethodNotImplementedException);
    try {
        // The same unknown method, but with a list: the check for a map comes before the method
        // name is looked up, so this is invalid arguments and not "not implemented".
        call(QStringLiteral("mouseWheel"), ChannelValue::array());
        ADD_FAILURE() << "expected INVALID_ARGS";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.message, QStringLiteral("Expected dictionary arguments"));
    }
}

TEST_F(InputInjectionTest, AccessibilityIsTheDesktopsTrustAndTheRequestAnswersNull) {
    EXPECT_EQ(call(QStringLiteral("checkAccessibility"), nullptr), ChannelValue(true));
    EXPECT_EQ(logged(), QStringList{});
    // Whatever the arguments: these two take none.
    EXPECT_EQ(call(QStringLiteral("requestAccessibility"), ChannelValue::array()), ChannelValue(nullptr));

    desktop->trusted = false;
    EXPECT_EQ(call(QStringLiteral("checkAccessibility"), nullptr), ChannelValue(false));
    EXPECT_EQ(call(QStringLiteral("requestAccessibility"), nullptr), ChannelValue(nullptr));
    // One line for two calls: only the check logs missing trust, the request does not.
    EXPECT_EQ(logged(), QStringList{QStringLiteral("Accessibility permissions not granted")});
}

TEST_F(InputInjectionTest, WithoutTrustEveryInjectingCallIsFalseAndPostsNothing) {
    desktop->trusted = false;
    for (const ValidCall& valid : validCalls()) {
        // Missing trust is an answer of false, not an error, although the arguments are valid.
        EXPECT_FALSE(post(QString::fromLatin1(valid.method), valid.arguments)) << valid.method;
    }
    EXPECT_EQ(desktop->journal, Journal{});
    // The list constructor repeats the line once for each call, so nine calls must have logged
    // nine lines.
    EXPECT_EQ(logged(), QStringList(static_cast<qsizetype>(validCalls().size()),
                                    QStringLiteral("Accessibility permissions not granted")));
}

TEST_F(InputInjectionTest, CoordinatesScaleToTheMainScreenAtItsPlaceOnTheRoot) {
    // A screen away from the root's origin shows that its offset is added: 100 + 0.5 * 1920 = 1060
    // and 50 + 0.25 * 1080 = 320. At 1.0 the sums are 2020 and 1130, one past the screen, and are
    // drawn back to 2019 and 1129.
    desktop->screen = QRect(100, 50, 1920, 1080);
    EXPECT_TRUE(post(QStringLiteral("mouseMove"), at(0.5, 0.25)));
    EXPECT_TRUE(post(QStringLiteral("mouseMove"), at(0.0, 0.0)));
    // The far edges are included and land on the last pixel.
    EXPECT_TRUE(post(QStringLiteral("mouseMove"), at(1.0, 1.0)));
    EXPECT_EQ(desktop->journal, (Journal{"move 1060,320", "move 100,50", "move 2019,1129"}));
    // The remembered position is the posted one, in root coordinates and after the clamp.
    EXPECT_EQ(injection->lastMousePosition(), QPointF(2019, 1129));
    EXPECT_EQ(logged(), QStringList{});
}

TEST_F(InputInjectionTest, CoordinatesOffTheScreenAreRefusedWithTheirPoint) {
    struct Case {
        double x, y;
        const char* line;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The logged point is scaled but not rounded: 1.0001 * 1920 = 1920.192. NaN needs its own case
    // because any ordering comparison with it is false, so a check for "too small or too large"
    // alone would let it through.
    const Case cases[] = {
        {1.0001, 0.5, "Coordinates out of bounds: (1920.192, 540.0)"},
        {0.5, 1.0001, "Coordinates out of bounds: (960.0, 1080.108)"},
        {-0.1, 0.5, "Coordinates out of bounds: (-192.0, 540.0)"},
        {nan, 0.5, "Coordinates out of bounds: (nan, 540.0)"},
        {0.5, std::numeric_limits<double>::infinity(), "Coordinates out of bounds: (960.0, inf)"},
    };
    for (const Case& c : cases) {
        const qsizetype before = logged().size();
        EXPECT_FALSE(post(QStringLiteral("mouseDown"), at(c.x, c.y, 0)));
        // Only the lines since this case began are compared, since the log goes on growing through
        // the loop.
        EXPECT_EQ(logged().mid(before), QStringList{QString::fromLatin1(c.line)});
    }
    // Without a main screen there is nothing to scale to, so even a valid point is refused, with a
    // different message.
    desktop->screen.reset();
    EXPECT_FALSE(post(QStringLiteral("doubleClick"), at(0.5, 0.5)));
    EXPECT_EQ(logged().last(), QStringLiteral("No main screen available"));
    EXPECT_EQ(desktop->journal, Journal{});
    // The refused presses above must not leave the button marked as held.
    EXPECT_FALSE(injection->isMouseButtonDown());
}

TEST_F(InputInjectionTest, OnlyButtonZeroHoldsTheLeftButtonAndOneIsTheRightButton) {
    EXPECT_TRUE(post(QStringLiteral("mouseDown"), at(0.5, 0.5, 0)));
    EXPECT_TRUE(injection->isMouseButtonDown());
    EXPECT_TRUE(post(QStringLiteral("mouseMove"), at(0.25, 0.5)));
    EXPECT_TRUE(post(QStringLiteral("mouseUp"), at(0.0, 0.5, 0)));
    EXPECT_FALSE(injection->isMouseButtonDown());
    // Press and release move the pointer to their own point first, so the release at 0.0 lands
    // there although the last move went to 0.25.
    EXPECT_EQ(desktop->journal,
              (Journal{"move 960,540", "press left", "move 480,540", "move 0,540", "release left"}));

    desktop->journal.clear();
    // The right button is pressed and released, but the held state belongs to the left one and
    // stays false.
    EXPECT_TRUE(post(QStringLiteral("mouseDown"), at(0.5, 0.5, 1)));
    EXPECT_FALSE(injection->isMouseButtonDown());
    EXPECT_TRUE(post(QStringLiteral("mouseUp"), at(0.5, 0.5, 1)));
    EXPECT_TRUE(post(QStringLiteral("mouseDown"), at(0.5, 0.5, 2)));
    EXPECT_FALSE(injection->isMouseButtonDown()) << "button 2 is the left button but not held";
    // Any button other than 1 is posted as the left one, even a negative number; only 0 changes
    // the held state.
    EXPECT_TRUE(post(QStringLiteral("mouseUp"), at(0.5, 0.5, -7)));
    EXPECT_EQ(desktop->journal, (Journal{"move 960,540", "press right", "move 960,540", "release right",
                                         "move 960,540", "press left", "move 960,540", "release left"}));
    EXPECT_EQ(injection->lastMousePosition(), QPointF(960, 540));
}

TEST_F(InputInjectionTest, DoubleClickIsTwoClicksAroundItsPauseAndLeavesTheButtonState) {
    EXPECT_TRUE(post(QStringLiteral("mouseDown"), at(0.5, 0.5, 0)));
    desktop->journal.clear();
    EXPECT_TRUE(post(QStringLiteral("doubleClick"), at(0.25, 0.25)));
    EXPECT_EQ(desktop->journal, (Journal{"move 480,270", "press left", "release left", "pause 50ms",
                                         "press left", "release left"}));
    // The state follows mouseDown and mouseUp calls. The double click posts releases of its own,
    // but the press made before it still counts as held.
    EXPECT_TRUE(injection->isMouseButtonDown());
    EXPECT_EQ(injection->lastMousePosition(), QPointF(480, 270));
}

TEST_F(InputInjectionTest, ACallArrivingDuringAPauseWaitsForItsTurn) {
    holdPauses = true;
    // The key press stops in its held pause and the move is started behind it. Were calls not
    // queued, the move would slip in between key down and key up.
    auto pressed = start(QStringLiteral("keyPress"), key(0x61));
    auto moved = start(QStringLiteral("mouseMove"), at(0.5, 0.5));
    zibtest::drainEvents();
    // The key is down and the pause has begun, but no move has been posted although the events
    // were drained.
    EXPECT_EQ(desktop->journal, (Journal{keyDown(0x61), "pause 10ms"}));
    EXPECT_FALSE(moved.isCompleted());

    heldPauses.front().complete();
    EXPECT_TRUE(zibtest::await(pressed).get<bool>());
    EXPECT_TRUE(zibtest::await(moved).get<bool>());
    // The release comes before the move: a waiting call starts only when the one ahead has
    // finished completely.
    EXPECT_EQ(desktop->journal, (Journal{keyDown(0x61), "pause 10ms", keyUp(0x61), "move 960,540"}));
}

TEST_F(InputInjectionTest, CallsBeyondThePendingLimitAreRefusedAtOnce) {
    holdPauses = true;
    // The double click stays in its held pause and counts towards the limit itself, so the loop
    // starts at 1 and fills the remaining places.
    std::vector<Future<ChannelValue>> waiting{start(QStringLiteral("doubleClick"), at(0.5, 0.5))};
    for (int i = 1; i < InputInjection::kMaxPendingCalls; ++i) {
        waiting.push_back(start(QStringLiteral("mouseMove"), at(0.5, 0.5)));
    }
    // Waiting for this answer works only because the refusal is immediate: a queued call could not
    // finish while the pause is held.
    EXPECT_FALSE(post(QStringLiteral("keyDown"), key(0x61)));
    EXPECT_EQ(logged(), QStringList{QStringLiteral("Too many calls waiting: keyDown refused")});

    // One completion is enough to free the whole queue, since a double click has a single pause
    // and moves have none.
    heldPauses.front().complete();
    for (const auto& call : waiting) {
        EXPECT_TRUE(zibtest::await(call).get<bool>());
    }
    // Finished calls give their places back, so the method refused before is accepted now.
    EXPECT_TRUE(post(QStringLiteral("keyDown"), key(0x61)));
}

TEST_F(InputInjectionTest, WheelClicksFollowDeltasWithTheRemainderCarriedPerAxis) {
    struct Step {
        double deltaX, deltaY;
        Journal clicks; // after the move to the point
    };
    // The journal of count wheel clicks: a click is a press and a release of the wheel's button. A
    // count of 0 gives an empty journal.
    const auto clicks = [](int count, const std::string& button) {
        Journal journal;
        for (int i = 0; i < count; ++i) {
            journal.push_back("press " + button);
            journal.push_back("release " + button);
        }
        return journal;
    };
    // The steps build on one another, because remainders are kept between calls; 120 units make
    // one click. Twice 60 gives a click on the second call. Then 100 and 119 are left, the next
    // step makes them 60 and 119, and the last brings both axes to 120. Positive deltas turn the
    // wheel up and left.
    const Step steps[] = {
        {0.0, 240.0, clicks(2, "wheelUp")},
        {0.0, -120.0, clicks(1, "wheelDown")},
        {120.0, 0.0, clicks(1, "wheelLeft")},
        {-360.0, 0.0, clicks(3, "wheelRight")},
        {0.0, 60.0, {}},
        {0.0, 60.0, clicks(1, "wheelUp")},
        {100.0, 119.9, {}}, // truncated: 119
        {-40.0, 0.9, {}},   // horizontal 60 left over; vertical still 119
        {60.0,
         1.0,
         {"press wheelUp", "release wheelUp", "press wheelLeft", "release wheelLeft"}}, // vertical first
    };
    for (const Step& step : steps) {
        desktop->journal.clear();
        EXPECT_TRUE(post(QStringLiteral("scroll"), scrollBy(step.deltaX, step.deltaY)));
        // The pointer moves to the point even when the delta is too small for a click.
        Journal expected{"move 960,540"};
        expected.insert(expected.end(), step.clicks.begin(), step.clicks.end());
        EXPECT_EQ(desktop->journal, expected) << step.deltaX << ", " << step.deltaY;
    }
}

TEST_F(InputInjectionTest, ScrollDeltasOutsideThe32BitRangeAreRefusedAndHugeOnesCapped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double deltaX, deltaY;
        const char* line;
    };
    // The last two values lie just one beyond the ends of the signed 32-bit range, so the limits
    // are checked exactly. The check comes before the move, so nothing at all is posted.
    const Case refused[] = {
        {nan, 0.0, "Scroll delta out of range: (nan, 0.0)"},
        {0.0, -infinity, "Scroll delta out of range: (0.0, -inf)"},
        {0.0, 2147483648.0, "Scroll delta out of range: (0.0, 2147483648.0)"},
        {-2147483649.0, 0.0, "Scroll delta out of range: (-2147483649.0, 0.0)"},
    };
    for (const Case& c : refused) {
        const qsizetype before = logged().size();
        EXPECT_FALSE(post(QStringLiteral("scroll"), scrollBy(c.deltaX, c.deltaY)));
        EXPECT_EQ(logged().mid(before), QStringList{QString::fromLatin1(c.line)});
    }
    EXPECT_EQ(desktop->journal, Journal{});

    // The ends of the range are accepted, but turn the wheel a bounded number of clicks.
    EXPECT_TRUE(post(QStringLiteral("scroll"), scrollBy(-2147483648.0, 2147483647.9)));
    const auto count = [&](const std::string& line) {
        return std::count(desktop->journal.begin(), desktop->journal.end(), line);
    };
    // 2147483647.9 is cut to 2147483647, the top of the range. At 120 units a click that would be
    // 17895697 clicks, far too many to post, so the number is capped.
    EXPECT_EQ(count("press wheelUp"), InputInjection::kMaxWheelClicksPerScroll);
    EXPECT_EQ(count("press wheelRight"), InputInjection::kMaxWheelClicksPerScroll);
    // One move, then two axes with the maximum number of clicks and two entries for each click.
    EXPECT_EQ(desktop->journal.size(), 1 + 4 * InputInjection::kMaxWheelClicksPerScroll);
}

TEST_F(InputInjectionTest, ModifierFlagsFollowTheHeldModifierKeysAcrossCalls) {
    struct Modifier {
        std::uint32_t keysym;
        std::uint64_t flag;
    };
    // The keysyms of the left-hand modifier keys, each paired with the flag that is set while the
    // key is held.
    const Modifier modifiers[] = {{0xFFE1, InputInjection::kShiftFlag},
                                  {0xFFE3, InputInjection::kControlFlag},
                                  {0xFFE9, InputInjection::kAlternateFlag},
                                  {0xFFEB, InputInjection::kSuperFlag}};
    // The expected flags, kept alongside. Comparing after each key shows that one modifier changes
    // its own flag and leaves the others.
    std::uint64_t held = 0;
    for (const Modifier& modifier : modifiers) {
        EXPECT_TRUE(post(QStringLiteral("keyDown"), key(modifier.keysym)));
        held |= modifier.flag;
        EXPECT_EQ(injection->activeModifiers(), held);
    }
    // Other calls leave them alone.
    EXPECT_TRUE(post(QStringLiteral("mouseMove"), at(0.5, 0.5)));
    EXPECT_TRUE(post(QStringLiteral("keyPress"), key(0x61)));
    EXPECT_TRUE(post(QStringLiteral("keyDown"), key(0xFFE2))); // Shift_R is a key like any other
    EXPECT_EQ(injection->activeModifiers(), held);
    // Released in the order they were pressed, not in reverse, so the flags cannot depend on
    // nesting.
    for (const Modifier& modifier : modifiers) {
        EXPECT_TRUE(post(QStringLiteral("keyUp"), key(modifier.keysym)));
        held &= ~modifier.flag;
        EXPECT_EQ(injection->activeModifiers(), held);
    }
}

TEST_F(InputInjectionTest, ShiftHeldAroundAKeyAndAnUpperCaseKeysym) {
    EXPECT_TRUE(post(QStringLiteral("keyDown"), key(0xFFE1)));
    EXPECT_TRUE(post(QStringLiteral("keyDown"), key(0x61)));
    // The letter typed under Shift stays keysym 0x61: the plug-in does not turn it into a capital,
    // and the letter adds no flag.
    EXPECT_EQ(injection->activeModifiers(), InputInjection::kShiftFlag);
    EXPECT_TRUE(post(QStringLiteral("keyUp"), key(0x61)));
    EXPECT_TRUE(post(QStringLiteral("keyUp"), key(0xFFE1)));
    EXPECT_EQ(injection->activeModifiers(), 0u);
    // An upper-case letter is a keysym like any other.
    EXPECT_TRUE(post(QStringLiteral("keyDown"), key(0x41)));
    EXPECT_TRUE(post(QStringLiteral("keyUp"), key(0x41)));
    // The capital 0x41 is posted as it came, with no Shift added around it by the plug-in.
    EXPECT_EQ(desktop->journal, (Journal{keyDown(0xFFE1), keyDown(0x61), keyUp(0x61), keyUp(0xFFE1),
                                         keyDown(0x41), keyUp(0x41)}));
    EXPECT_EQ(logged(), QStringList{});
}

TEST_F(InputInjectionTest, ValuesThatAreNoTypableKeysymsAreUnsupported) {
    struct Case {
        std::int64_t keysym;
        const char* line;
    };
    // Unicode keysyms are 0x1000000 plus the code point, so 0x100D800 stands for U+D800 and
    // 0x1110000 for 0x110000, one past the last code point. The logged value keeps its sign, hence
    // 0x-1 for -1.
    const Case cases[] = {
        {0, "Unsupported X11 keysym: 0x0"},                 // NoSymbol
        {0xFFFFFF, "Unsupported X11 keysym: 0xFFFFFF"},     // VoidSymbol
        {0x20000000, "Unsupported X11 keysym: 0x20000000"}, // beyond 29 bits
        {-1, "Unsupported X11 keysym: 0x-1"},
        {0x100D800, "Unsupported X11 keysym: 0x100D800"}, // a surrogate's Unicode keysym
        {0x1110000, "Unsupported X11 keysym: 0x1110000"}, // beyond Unicode
    };
    for (const Case& c : cases) {
        // The check is the same for the three key methods; a release of such a value is refused
        // and logged like a press.
        for (const char* method : {"keyDown", "keyUp", "keyPress"}) {
            const qsizetype before = logged().size();
            EXPECT_FALSE(post(QString::fromLatin1(method), key(c.keysym))) << method;
            EXPECT_EQ(logged().mid(before), QStringList{QString::fromLatin1(c.line)}) << method;
        }
    }
    EXPECT_EQ(desktop->journal, Journal{});
    // A vendor keysym and the last Unicode one can be typed.
    EXPECT_TRUE(post(QStringLiteral("keyPress"), key(0x1008FF11)));
    // 0x110FFFF is 0x1000000 + 0x10FFFF, directly below the range refused above.
    EXPECT_TRUE(post(QStringLiteral("keyPress"), key(0x110FFFF)));
}

TEST_F(InputInjectionTest, KeyPressTypesItsCharacterWhenItHasOne) {
    struct Case {
        ChannelValue arguments;
        Journal journal;
    };
    // One key on its own: the pause lies between press and release, so the key is held for a
    // moment.
    const auto press = [](std::uint32_t keysym) {
        return Journal{keyDown(keysym), "pause 10ms", keyUp(keysym)};
    };
    // Characters in Latin-1 use their code as keysym, so é is 0xE9; others get 0x1000000 added, so
    // U+1F600 becomes 0x101F600. The last case is one visible character made of two code points:
    // both keys go down, one pause follows, and they come up in reverse order.
    const Case cases[] = {
        {key(0xFF52), press(0xFF52)},                                   // Up, no character
        {{{"keyCode", 0x65}, {"character", "é"}}, press(0xE9)},         // the character wins
        {{{"keyCode", 0xFF0D}, {"character", "\n"}}, press(0xFF0D)},    // line break: Return
        {{{"keyCode", 0x61}, {"character", ""}}, press(0x61)},          // empty: the keysym
        {{{"keyCode", 0xFF08}, {"character", "\b"}}, press(0xFF08)},    // types nothing: the keysym
        {{{"keyCode", 0x61}, {"character", 5}}, press(0x61)},           // not a string: none
        {{{"keyCode", 0x1F600}, {"character", "😀"}}, press(0x101F600)}, // beyond 16 bits
        {{{"keyCode", 0x65}, {"character", "e\u0301"}},
         {keyDown(0x65), keyDown(0x1000301), "pause 10ms", keyUp(0x1000301), keyUp(0x65)}},
    };
    for (const Case& c : cases) {
        desktop->journal.clear();
        EXPECT_TRUE(post(QStringLiteral("keyPress"), c.arguments));
        EXPECT_EQ(desktop->journal, c.journal) << c.arguments.dump();
    }
    EXPECT_EQ(injection->activeModifiers(), 0u);
}

TEST_F(InputInjectionTest, KeyPressCharactersAreBounded) {
    // The longest character text still accepted. The message below counts 17 for one more, so the
    // limit is 16 code points.
    const std::string longest(InputInjection::kMaxCharacterLength, 'x');
    EXPECT_TRUE(post(QStringLiteral("keyPress"), {{"keyCode", 0x78}, {"character", longest}}));
    desktop->journal.clear();
    // Too long a text refuses the whole call: it is not cut, and the valid keyCode is not typed in
    // its place.
    EXPECT_FALSE(post(QStringLiteral("keyPress"), {{"keyCode", 0x78}, {"character", longest + "x"}}));
    EXPECT_EQ(desktop->journal, Journal{});
    EXPECT_EQ(logged(), QStringList{QStringLiteral("keyPress character too long: 17 code points")});
}

TEST_F(InputInjectionTest, AKeysymNoKeyCanTypeIsFalseAndLetsGoOfWhatWasPressed) {
    // Both forms are needed: keyDown passes on the keysym it was given, while text is turned into
    // keysyms, and there the euro sign becomes 0x10020AC.
    desktop->untypable = {0x20AC, 0x10020AC}; // the euro sign's keysym and its Unicode keysym
    EXPECT_FALSE(post(QStringLiteral("keyDown"), key(0x20AC)));
    EXPECT_FALSE(post(QStringLiteral("keyPress"), {{"keyCode", 0x78}, {"character", "x€"}}));
    EXPECT_FALSE(post(QStringLiteral("pasteText"), {{"text", "a€b"}}));
    // In the key press x is already down when the euro sign fails, so it is let go at once,
    // without the pause. The paste stops at the euro sign: a has been typed, b is not, and the
    // clipboard already holds the whole text.
    EXPECT_EQ(desktop->journal,
              (Journal{keyDown(0x78), keyUp(0x78), "clipboard a€b", keyDown(0x61), keyUp(0x61)}));
    // One line for each of the three calls, the first with the keysym as given.
    EXPECT_EQ(logged(), (QStringList{QStringLiteral("No key code free for X11 keysym: 0x20AC"),
                                     QStringLiteral("No key code free for X11 keysym: 0x10020AC"),
                                     QStringLiteral("No key code free for X11 keysym: 0x10020AC")}));
}

TEST_F(InputInjectionTest, PastedTextIsOnTheClipboardAndTypedWithoutTheHeldModifiers) {
    EXPECT_TRUE(post(QStringLiteral("keyDown"), key(0xFFE1)));
    EXPECT_TRUE(post(QStringLiteral("keyDown"), key(0xFFE3)));
    desktop->journal.clear();
    // The nine code points cover two plain letters, CR LF, a Latin-1 letter, a tab, a control
    // character, an emoji and a lone CR. Shift and Control are held, and would otherwise change
    // what the keys type.
    const std::string text = "Hi\r\nß\t\x01😀\r";
    EXPECT_TRUE(post(QStringLiteral("pasteText"), {{"text", text}}));
    const auto typed = [](std::uint32_t keysym) { return Journal{keyDown(keysym), keyUp(keysym)}; };
    // The clipboard gets the text unchanged, with its line breaks and control character; only the
    // typing converts them. The held modifiers are let go after that and before the first key.
    Journal expected{"clipboard " + text, keyUp(0xFFE1), keyUp(0xFFE3)};
    // CR LF is one Return, a lone CR another; the control character types nothing.
    for (const std::uint32_t keysym : {0x48u, 0x69u, 0xFF0Du, 0xDFu, 0xFF09u, 0x101F600u, 0xFF0Du}) {
        const Journal keys = typed(keysym);
        expected.insert(expected.end(), keys.begin(), keys.end());
    }
    // The modifiers go down again at the end, in the same order, so keys the sender still holds
    // keep their effect.
    expected.push_back(keyDown(0xFFE1));
    expected.push_back(keyDown(0xFFE3));
    EXPECT_EQ(desktop->journal, expected);
    // The flags still stand after the paste: letting go for the typing is not taken for a keyUp
    // from the sender.
    EXPECT_EQ(injection->activeModifiers(), InputInjection::kShiftFlag | InputInjection::kControlFlag);
}

TEST_F(InputInjectionTest, PastedTextIsBoundedInCodePoints) {
    std::string longest;
    // A text in which the ways of counting differ: 10000 of these are 40000 bytes and 20000 UTF-16
    // units, so it is accepted only if code points are counted.
    for (std::size_t i = 0; i < InputInjection::kMaxPasteTextLength; ++i) {
        longest += "😀"; // four bytes, two UTF-16 units, one code point
    }
    EXPECT_TRUE(post(QStringLiteral("pasteText"), {{"text", longest}}));
    // One clipboard entry, then a press and a release for each character. An exact count also
    // shows that pasting makes no pauses.
    EXPECT_EQ(desktop->journal.size(), 1 + 2 * InputInjection::kMaxPasteTextLength);

    desktop->journal.clear();
    // One code point too many refuses the whole text, before the clipboard is touched.
    EXPECT_FALSE(post(QStringLiteral("pasteText"), {{"text", longest + "a"}}));
    EXPECT_EQ(desktop->journal, Journal{});
    EXPECT_EQ(logged(),
              QStringList{QStringLiteral("Text too long to paste: 10001 characters, at most 10000")});
}

TEST_F(InputInjectionTest, AClipboardThatCannotBeSetStopsThePaste) {
    desktop->clipboardWorks = false;
    EXPECT_FALSE(post(QStringLiteral("pasteText"), {{"text", "abc"}}));
    // The clipboard comes first, and when it fails no key is typed, so a paste is not left half
    // done.
    EXPECT_EQ(desktop->journal, Journal{});
    EXPECT_EQ(logged(), QStringList{QStringLiteral("Failed to copy text to clipboard")});
}

} // namespace
