/*
 * Tests remote input at two levels. InputServiceTest puts a recording backend under the shared
 * service and checks how JSON messages become backend calls, or one log line when they are
 * rejected. ChannelBackendTest puts the platform backend on a real channel and checks what the
 * native end receives and how its replies come back. Two of its tests run the service and that
 * backend together. Both fixtures reset the shared service when they end, since it would otherwise
 * carry a backend over into the next test.
 */
#include "app/core/errors.h"
#include "app/desktop/backends/method_channel_input_backend.h"
#include "app/desktop/input_service.h"
#include "channels/method_channel.h"
#include "tests/app/core/log_tail.h"
#include "tests/support/async_test.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zib;
using zibtest::await;
using zibtest::LogTail;

namespace {

// The service and the platform backend both log under this source, so one tail covers the two
// fixtures.
const QString kSource = QStringLiteral("Input");

// Seventeen significant digits tell any two doubles apart, so a change on the way from the message
// to the backend would show. This is why 0.1 is expected as 0.10000000000000001, while 0.25, which
// a double holds exactly, stays short.
QString number(double value) {
    return QString::number(value, 'g', 17);
}

// Records every backend call as "operation(arguments)" and answers with result.
class RecordingBackend : public InputBackend {
public:
    // Keeps a reference to the fixture's list, because the service takes ownership of the backend
    // itself.
    explicit RecordingBackend(std::vector<QString>& calls)
        : _calls(calls) {}

    // Read at the time of a call, so a test can change it after the service has taken the backend.
    bool result = true;

    Future<bool> mouseMove(double x, double y) override {
        return record(QStringLiteral("mouseMove(%1, %2)").arg(number(x), number(y)));
    }
    Future<bool> mouseDown(std::int64_t button, double x, double y) override {
        // The first arg() fills %1 with the button, and the two-argument form then fills %2 and
        // %3.
        return record(QStringLiteral("mouseDown(%1, %2, %3)").arg(button).arg(number(x), number(y)));
    }
    Future<bool> mouseUp(std::int64_t button, double x, double y) override {
        return record(QStringLiteral("mouseUp(%1, %2, %3)").arg(button).arg(number(x), number(y)));
    }
    Future<bool> doubleClick(double x, double y) override {
        return record(QStringLiteral("doubleClick(%1, %2)").arg(number(x), number(y)));
    }
    Future<bool> scroll(double deltaX, double deltaY, double x, double y) override {
        // The deltas come before the position, as in the parameter list, although the messages
        // name the position first.
        return record(QStringLiteral("scroll(%1, %2, %3, %4)")
                          .arg(number(deltaX), number(deltaY), number(x), number(y)));
    }
    Future<bool> keyDown(std::int64_t keyCode) override {
        return record(QStringLiteral("keyDown(%1)").arg(keyCode));
    }
    Future<bool> keyUp(std::int64_t keyCode) override {
        return record(QStringLiteral("keyUp(%1)").arg(keyCode));
    }
    Future<bool> keyPress(std::int64_t keyCode, std::optional<QString> character) override {
        // A key press without a character is written with one argument, so a missing character and
        // an empty one give different records.
        return record(character ? QStringLiteral("keyPress(%1, \"%2\")").arg(keyCode).arg(*character)
                                : QStringLiteral("keyPress(%1)").arg(keyCode));
    }
    Future<bool> pasteText(QString text) override {
        return record(QStringLiteral("pasteText(\"%1\")").arg(text));
    }

private:
    // Completes at once, so the service does not have to wait for the backend in these tests.
    Future<bool> record(const QString& call) {
        _calls.push_back(call);
        return Future<bool>::completed(result);
    }

    std::vector<QString>& _calls;
};

// The shared service on a recording backend.
class InputServiceTest : public ::testing::Test {
protected:
    InputServiceTest() {
        auto backend = std::make_unique<RecordingBackend>(calls);
        // The pointer is taken before the move, since the local unique_ptr is empty afterwards. It
        // stays usable while the service keeps this backend, which is until the destructor resets
        // it. The member needs this-> because the local has the same name.
        this->backend = backend.get();
        InputService::resetForTesting(std::move(backend));
    }
    // Runs before the members are destroyed, so the service no longer has the backend when the
    // list it refers to goes away.
    ~InputServiceTest() override { InputService::resetForTesting(); }

    bool process(const char* text) {
        // Decodes as UTF-8 because one of the messages contains letters outside ASCII.
        return await(InputService::shared().processDataChannelMessage(QString::fromUtf8(text)));
    }

    std::vector<QString> calls;
    RecordingBackend* backend = nullptr;
    LogTail log;
};

// One accepted message and the single backend call it should cause, in the format of
// RecordingBackend.
struct TranslationCase {
    const char* message;
    const char* call;
};

class Translation : public InputServiceTest, public ::testing::WithParamInterface<TranslationCase> {};

// Comparing the whole list also rules out a second call, and the empty log shows that a good
// message leaves no trace there.
TEST_P(Translation, CallsTheBackendOnceWithTheTranslatedArguments) {
    EXPECT_TRUE(process(GetParam().message));
    EXPECT_EQ(calls, std::vector<QString>{QString::fromUtf8(GetParam().call)});
    EXPECT_TRUE(log.messages(kSource).isEmpty());
}

// The cases fix the mapping: "left" is button 0 and "right" is button 1. A touch carries its
// action in an inner "type", and its plain "down" and "up" act as the left button while
// "right_down" and "right_up" act as the right one. Both scroll types put the deltas first, so x
// 0.5, y 0.25, deltaX -3 and deltaY 12.5 become scroll(-3, 12.5, 0.5, 0.25). A null character is
// treated like a missing one.
INSTANTIATE_TEST_SUITE_P(
    InputService, Translation,
    ::testing::Values(
        TranslationCase{R"({"type":"cursor_move","data":{"x":0.25,"y":0.75}})", "mouseMove(0.25, 0.75)"},
        TranslationCase{R"({"type":"cursor_move","data":{"x":1,"y":0}})", "mouseMove(1, 0)"},
        // Coordinates pass through untouched; the native side checks the bounds.
        TranslationCase{R"({"type":"cursor_move","data":{"x":1.5,"y":-0.25}})", "mouseMove(1.5, -0.25)"},
        TranslationCase{
            R"({"type":"cursor_button","data":{"x":0.1,"y":0.2,"button":"left","action":"down"}})",
            "mouseDown(0, 0.10000000000000001, 0.20000000000000001)"},
        TranslationCase{R"({"type":"cursor_button","data":{"x":0.5,"y":0.5,"button":"left","action":"up"}})",
                        "mouseUp(0, 0.5, 0.5)"},
        TranslationCase{
            R"({"type":"cursor_button","data":{"x":0.5,"y":0.5,"button":"left","action":"double_click"}})",
            "doubleClick(0.5, 0.5)"},
        TranslationCase{
            R"({"type":"cursor_button","data":{"x":0.5,"y":0.5,"button":"right","action":"down"}})",
            "mouseDown(1, 0.5, 0.5)"},
        TranslationCase{R"({"type":"cursor_button","data":{"x":0.5,"y":0.5,"button":"right","action":"up"}})",
                        "mouseUp(1, 0.5, 0.5)"},
        TranslationCase{R"({"type":"cursor_scroll","data":{"x":0.5,"y":0.25,"deltaX":-3,"deltaY":12.5}})",
                        "scroll(-3, 12.5, 0.5, 0.25)"},
        TranslationCase{R"({"type":"input_scroll","data":{"x":0,"y":1,"deltaX":4.5,"deltaY":-7}})",
                        "scroll(4.5, -7, 0, 1)"},
        TranslationCase{R"({"type":"input_touch","data":{"x":0.5,"y":0.5,"type":"down"}})",
                        "mouseDown(0, 0.5, 0.5)"},
        TranslationCase{R"({"type":"input_touch","data":{"x":0.5,"y":0.5,"type":"up"}})",
                        "mouseUp(0, 0.5, 0.5)"},
        TranslationCase{R"({"type":"input_touch","data":{"x":0.5,"y":0.5,"type":"move"}})",
                        "mouseMove(0.5, 0.5)"},
        TranslationCase{R"({"type":"input_touch","data":{"x":0.5,"y":0.5,"type":"double_click"}})",
                        "doubleClick(0.5, 0.5)"},
        TranslationCase{R"({"type":"input_touch","data":{"x":0.5,"y":0.5,"type":"right_down"}})",
                        "mouseDown(1, 0.5, 0.5)"},
        TranslationCase{R"({"type":"input_touch","data":{"x":0.5,"y":0.5,"type":"right_up"}})",
                        "mouseUp(1, 0.5, 0.5)"},
        TranslationCase{R"({"type":"key_input","data":{"keyCode":65507,"type":"down"}})", "keyDown(65507)"},
        TranslationCase{R"({"type":"key_input","data":{"keyCode":65507,"type":"up"}})", "keyUp(65507)"},
        TranslationCase{R"({"type":"key_input","data":{"keyCode":97,"type":"press","character":"a"}})",
                        "keyPress(97, \"a\")"},
        TranslationCase{R"({"type":"key_input","data":{"keyCode":65362,"type":"press"}})", "keyPress(65362)"},
        TranslationCase{R"({"type":"key_input","data":{"keyCode":65362,"type":"press","character":null}})",
                        "keyPress(65362)"},
        TranslationCase{R"({"type":"voice_input","data":{"text":"héllo wörld"}})",
                        "pasteText(\"héllo wörld\")"},
        TranslationCase{R"({"type":"clipboard_paste","data":{"text":"a\nb"}})", "pasteText(\"a\nb\")"},
        // The host's own timestamp and unknown keys are ignored.
        TranslationCase{R"({"type":"cursor_move","timestamp":1.5,"data":{"x":0,"y":0,"extra":[1]}})",
                        "mouseMove(0, 0)"}));

TEST_F(InputServiceTest, YieldsTheBackendsResult) {
    backend->result = false;
    // The false comes from the backend here and not from a rejected message, which the one
    // recorded call confirms.
    EXPECT_FALSE(process(R"({"type":"cursor_move","data":{"x":0.5,"y":0.5}})"));
    EXPECT_EQ(calls.size(), 1u);
}

// One refused message and the log line that should explain it.
struct RejectionCase {
    const char* message;
    const char* logLine;
};

class Rejection : public InputServiceTest, public ::testing::WithParamInterface<RejectionCase> {};

// Shared by the three suites below. A refused message yields false rather than an exception, and
// comparing the whole list makes a second log line a failure too.
TEST_P(Rejection, LogsOneLineAndCallsNothing) {
    EXPECT_FALSE(process(GetParam().message));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.messages(kSource), QStringList{QString::fromUtf8(GetParam().logLine)});
}

// A null field counts as missing, and so does an empty text to paste. The line names the type of
// the message but not the field. The last case has usable-looking data and still reports the type,
// so the type is looked at first.
INSTANTIATE_TEST_SUITE_P(
    MissingFields, Rejection,
    ::testing::Values(
        RejectionCase{R"({"type":"cursor_move"})", "Invalid cursor_move data format"},
        RejectionCase{R"({"type":"cursor_move","data":null})", "Invalid cursor_move data format"},
        RejectionCase{R"({"type":"cursor_move","data":{"x":0.5,"y":null}})",
                      "Invalid cursor_move data format"},
        RejectionCase{R"({"type":"cursor_button","data":{"x":0,"y":0,"button":"left"}})",
                      "Invalid cursor_button data format"},
        RejectionCase{R"({"type":"cursor_scroll","data":{"x":0,"y":0,"deltaX":1}})",
                      "Invalid cursor_scroll data format"},
        RejectionCase{R"({"type":"input_scroll","data":{"x":0,"deltaX":1,"deltaY":1}})",
                      "Invalid input_scroll data format"},
        RejectionCase{R"({"type":"input_touch","data":{"x":0,"y":0}})", "Invalid input_touch data format"},
        RejectionCase{R"({"type":"key_input","data":{"type":"down"}})", "Invalid key_input data format"},
        RejectionCase{R"({"type":"key_input","data":{"keyCode":97}})", "Invalid key_input data format"},
        RejectionCase{R"({"type":"voice_input","data":{"text":""}})", "Invalid voice_input data format"},
        RejectionCase{R"({"type":"clipboard_paste","data":{}})", "Invalid clipboard_paste data format"},
        RejectionCase{R"({})", "Message missing type field"},
        RejectionCase{R"({"type":null,"data":{"x":1}})", "Message missing type field"}));

// The fields are present here but hold a value the service does not know. The set of actions
// depends on the button: "double_click" is accepted for the left one and unknown for the right. An
// empty type is a string and so counts as unknown, not missing, which leaves the log line ending
// after the colon and its space. That message has no data either, so the type is judged before the
// data.
INSTANTIATE_TEST_SUITE_P(
    UnknownValues, Rejection,
    ::testing::Values(
        RejectionCase{R"({"type":"cursor_button","data":{"x":0,"y":0,"button":"left","action":"hold"}})",
                      "Unknown left button action: hold"},
        RejectionCase{
            R"({"type":"cursor_button","data":{"x":0,"y":0,"button":"right","action":"double_click"}})",
            "Unknown right button action: double_click"},
        RejectionCase{R"({"type":"cursor_button","data":{"x":0,"y":0,"button":"middle","action":"down"}})",
                      "Unknown button: middle"},
        RejectionCase{R"({"type":"input_touch","data":{"x":0,"y":0,"type":"pinch"}})",
                      "Unknown touch type: pinch"},
        RejectionCase{R"({"type":"key_input","data":{"keyCode":97,"type":"repeat"}})",
                      "Unknown key type: repeat"},
        RejectionCase{R"({"type":"gesture","data":{}})", "Unknown input event type: gesture"},
        RejectionCase{R"({"type":""})", "Unknown input event type: "}));

// A present field of the wrong JSON kind is reported by name. Key codes must be written as
// integers: 97.0 is refused although it is whole, and "97" is not converted. 9223372036854775808
// is 2^63, one more than a signed 64-bit integer can hold, so it is refused instead of wrapping to
// a negative code. An array as data is a wrong kind, while null data counts as missing above.
INSTANTIATE_TEST_SUITE_P(
    WrongKinds, Rejection,
    ::testing::Values(
        RejectionCase{R"({"type":"key_input","data":{"keyCode":97.0,"type":"press"}})",
                      R"(Failed to parse message: "keyCode" is not a 64-bit integer)"},
        RejectionCase{R"({"type":"key_input","data":{"keyCode":9223372036854775808,"type":"down"}})",
                      R"(Failed to parse message: "keyCode" is not a 64-bit integer)"},
        RejectionCase{R"({"type":"key_input","data":{"keyCode":"97","type":"down"}})",
                      R"(Failed to parse message: "keyCode" is not a 64-bit integer)"},
        RejectionCase{R"({"type":"key_input","data":{"keyCode":97,"type":"press","character":7}})",
                      R"(Failed to parse message: "character" is not a string)"},
        RejectionCase{R"({"type":"cursor_move","data":{"x":"0.5","y":0.5}})",
                      R"(Failed to parse message: "x" is not a number)"},
        RejectionCase{R"({"type":"cursor_button","data":{"x":0,"y":0,"button":0,"action":"down"}})",
                      R"(Failed to parse message: "button" is not a string)"},
        RejectionCase{R"({"type":"voice_input","data":{"text":["a"]}})",
                      R"(Failed to parse message: "text" is not a string)"},
        RejectionCase{R"({"type":"cursor_move","data":[0.5,0.5]})",
                      R"(Failed to parse message: "data" is not an object)"},
        RejectionCase{R"({"type":7})", R"(Failed to parse message: "type" is not a string)"},
        RejectionCase{R"(["cursor_move"])", "Failed to parse message: the message is not a JSON object"}));

TEST_F(InputServiceTest, TextThatIsNotJsonLogsWhereItBrokeButNotWhatWasTyped) {
    const QString prefix = QStringLiteral("Failed to parse message: the message is not valid JSON (at byte ");
    // The texts break in different ways: nothing at all, an object left open, a bare word, text
    // after a complete object, and a string that is cut off.
    for (const char* text : {"", "{", "cursor_move", R"({"type":"cursor_move"} trailing)",
                             R"({"type":"text_input","data":{"text":"hunter2-secret)"}) {
        // A new tail for each text, so that the lines of earlier rounds are not counted.
        LogTail fresh;
        EXPECT_FALSE(process(text)) << text;
        const QStringList lines = fresh.messages(kSource);
        // Stops the test here if the count is wrong, because the checks below read lines[0].
        ASSERT_EQ(lines.size(), 1) << text;
        EXPECT_TRUE(lines[0].startsWith(prefix)) << lines[0].toStdString();
        for (const char* typed : {"cursor_move", "trailing", "hunter2"}) {
            // The parser's own message could quote the input, and that input may be something a
            // user typed, so none of these words may reach the log.
            EXPECT_FALSE(lines[0].contains(QLatin1String(typed))) << lines[0].toStdString();
        }
    }
    EXPECT_TRUE(calls.empty());
}

// Nesting from the network is refused while it is parsed, before anything
// walks the value.
TEST_F(InputServiceTest, DeeplyNestedDataIsRefusedAsTooDeep) {
    // The brackets are balanced, so the text is valid JSON and depth is the sole reason to refuse
    // it. At this depth, code that recursed once per level could exhaust the stack.
    const int depth = 200'000;
    const QString text = QStringLiteral(R"({"type":"cursor_move","data":{"y":0,"x":)") +
                         QString(depth, QLatin1Char('[')) + QString(depth, QLatin1Char(']')) +
                         QStringLiteral("}}");
    EXPECT_FALSE(await(InputService::shared().processDataChannelMessage(text)));
    // The line differs from the one for invalid JSON, so a reader of the log can tell the two
    // causes apart.
    EXPECT_EQ(log.messages(kSource),
              QStringList{QStringLiteral("Failed to parse message: the message is nested too deeply")});
    EXPECT_TRUE(calls.empty());
}

TEST_F(InputServiceTest, ProcessInputEventDispatchesAndFailsOnWrongKinds) {
    // This entry point takes the type and the decoded data apart, without any JSON text to parse.
    EXPECT_TRUE(await(
        InputService::shared().processInputEvent(QStringLiteral("cursor_move"), {{"x", 1}, {"y", 0.5}})));
    EXPECT_EQ(calls, std::vector<QString>{QStringLiteral("mouseMove(1, 0.5)")});

    // The same real key code that processDataChannelMessage turns into a log line reaches the
    // caller as an exception here. The call stands outside EXPECT_THROW on purpose of order: the
    // error must arrive through the future, when it is awaited.
    auto wrongKind = InputService::shared().processInputEvent(QStringLiteral("key_input"),
                                                              {{"keyCode", 97.0}, {"type", "down"}});
    EXPECT_THROW(await(wrongKind), FormatError);
    // Still the one call from the first event, so the refused event did not reach the backend.
    EXPECT_EQ(calls.size(), 1u);
}

// The platform backend against a recording handler on the real native end
// of the input injection channel.
class ChannelBackendTest : public ::testing::Test {
protected:
    ChannelBackendTest() {
        // The channel object is a temporary, and the handler stays registered until the destructor
        // clears the registry.
        MethodChannel(MethodChannelInputBackend::kChannelName, ChannelSide::native)
            .setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
                calls.push_back(call.method.toStdString() + " " + call.arguments.dump());
                // Looks up answer when the call arrives, so a test can replace it after the
                // fixture has been set up.
                answer(result);
            });
    }
    // The handler captures this fixture, so it is removed first. Events still queued are then run
    // while the members exist, and the service is reset last.
    ~ChannelBackendTest() override {
        ChannelRegistry::shared().clear();
        zibtest::drainEvents();
        InputService::resetForTesting();
    }

    std::vector<std::string> calls;
    // Unless a test replaces it, the native end accepts the call.
    std::function<void(const MethodResult&)> answer = [](const MethodResult& result) {
        result.success(true);
    };
    // Used directly by most tests here, without the service in between.
    MethodChannelInputBackend backend;
    LogTail log;
};

struct ChannelCase {
    // Takes the interface and not the concrete class, so the call goes the way the service would
    // make it.
    std::function<Future<bool>(InputBackend&)> operation;
    const char* call; // method and arguments as the native side receives them
};

class ChannelCalls : public ChannelBackendTest, public ::testing::WithParamInterface<ChannelCase> {};

// Reals arrive as reals even when whole ("1.0"), integers as integers.
TEST_P(ChannelCalls, SendTheMethodWithItsArgumentMap) {
    EXPECT_TRUE(await(GetParam().operation(backend)));
    EXPECT_EQ(calls, std::vector<std::string>{GetParam().call});
}

// The expected texts are compact JSON with the keys in alphabetical order, which is why
// "character" stands before "keyCode". mouseMove(1, 0.25) arrives as 1.0 and 0.25 because
// coordinates are doubles, while button and key codes stay integers. A key press without a
// character leaves the key out instead of sending null.
INSTANTIATE_TEST_SUITE_P(
    InputService, ChannelCalls,
    ::testing::Values(
        ChannelCase{[](InputBackend& b) { return b.mouseMove(1, 0.25); }, R"(mouseMove {"x":1.0,"y":0.25})"},
        ChannelCase{[](InputBackend& b) { return b.mouseDown(0, 0.5, 1); },
                    R"(mouseDown {"button":0,"x":0.5,"y":1.0})"},
        ChannelCase{[](InputBackend& b) { return b.mouseUp(1, 0, 0.5); },
                    R"(mouseUp {"button":1,"x":0.0,"y":0.5})"},
        ChannelCase{[](InputBackend& b) { return b.doubleClick(0.5, 0.5); },
                    R"(doubleClick {"x":0.5,"y":0.5})"},
        ChannelCase{[](InputBackend& b) { return b.scroll(-3, 12.5, 0.25, 0.75); },
                    R"(scroll {"deltaX":-3.0,"deltaY":12.5,"x":0.25,"y":0.75})"},
        ChannelCase{[](InputBackend& b) { return b.keyDown(65505); }, R"(keyDown {"keyCode":65505})"},
        ChannelCase{[](InputBackend& b) { return b.keyUp(97); }, R"(keyUp {"keyCode":97})"},
        ChannelCase{[](InputBackend& b) { return b.keyPress(97, QStringLiteral("a")); },
                    R"(keyPress {"character":"a","keyCode":97})"},
        ChannelCase{[](InputBackend& b) { return b.keyPress(65362, std::nullopt); },
                    R"(keyPress {"keyCode":65362})"},
        ChannelCase{[](InputBackend& b) { return b.pasteText(QStringLiteral("hi\n")); },
                    R"(pasteText {"text":"hi\n"})"}));

TEST_F(ChannelBackendTest, OnlyATrueReplyCountsAsPosted) {
    // False, null, the number 1 and the text "true": nothing is converted to a boolean, so replies
    // that merely look true count as not posted.
    for (const ChannelValue& reply :
         {ChannelValue(false), ChannelValue(), ChannelValue(1), ChannelValue("true")}) {
        // Copies the reply into the closure, which replaces the answer of the round before.
        answer = [reply](const MethodResult& result) { result.success(reply); };
        EXPECT_FALSE(await(backend.keyDown(97))) << reply.dump();
    }
}

TEST_F(ChannelBackendTest, ANativeErrorIsLoggedAndYieldsFalse) {
    // The error carries a code and a message. The log line is built from the method name and the
    // message, and the code does not appear in it.
    answer = [](const MethodResult& result) {
        result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("mouseDown requires x, y, button"));
    };
    // An error reply ends as a plain false, unlike the missing plug-in further down, which throws.
    EXPECT_FALSE(await(backend.mouseDown(0, 0.5, 0.5)));
    EXPECT_EQ(log.messages(kSource),
              QStringList{QStringLiteral("mouseDown failed: mouseDown requires x, y, button")});
}

TEST_F(ChannelBackendTest, TheServiceReachesThePlugInWithReals) {
    // Without an argument the reset leaves the service on the platform backend, so its calls
    // arrive at this fixture's handler.
    InputService::resetForTesting();
    EXPECT_TRUE(await(InputService::shared().processDataChannelMessage(
        QStringLiteral(R"({"type":"cursor_move","data":{"x":1,"y":0}})"))));
    // The message has the integers 1 and 0. They are read as doubles on the way, so the native
    // side gets 1.0 and 0.0.
    EXPECT_EQ(calls, std::vector<std::string>{R"(mouseMove {"x":1.0,"y":0.0})"});
}

// Without a native handler (or with one that does not know the method) the
// failure reaches the caller, which logs it as a failed dispatch; it is not a
// decoding error.
TEST_F(ChannelBackendTest, AMissingPlugInReachesTheCaller) {
    // Removes the handler that the fixture installed, which leaves the channel without a native
    // end.
    ChannelRegistry::shared().clear();
    InputService::resetForTesting();
    auto missing = InputService::shared().processDataChannelMessage(
        QStringLiteral(R"({"type":"key_input","data":{"keyCode":97,"type":"down"}})"));
    EXPECT_THROW(await(missing), MissingPluginException);

    // Now a handler exists but does not know the method, which gives a different exception type
    // than having no handler.
    MethodChannel(MethodChannelInputBackend::kChannelName, ChannelSide::native)
        .setMethodCallHandler([](const MethodCall&, const MethodResult& result) { result.notImplemented(); });
    auto notImplemented = backend.pasteText(QStringLiteral("x"));
    EXPECT_THROW(await(notImplemented), MethodNotImplementedException);
    // Neither the service nor the backend logs these two failures. Reporting them is left to the
    // caller, so a line here would mean a double report.
    EXPECT_TRUE(log.messages(kSource).isEmpty());
}

} // namespace
