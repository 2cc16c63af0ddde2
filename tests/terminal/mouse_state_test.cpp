/*
 * Checks how a terminal's mouse modes are captured and how mouse events turn into report bytes.
 * The capture tests write escape sequences to a new TerminalEngine, take a TerminalMouseState from
 * it and compare it first with a table, then with a small model whose states are searched
 * exhaustively. A state holds the modes switched on and, apart from them, the one tracking and one
 * encoding mode in effect; after a reset the two can differ. The encoder tests need no engine:
 * they set the modes on a TerminalMouseEncoder directly and compare the bytes it returns.
 */
#include "terminal/mouse_state.h"
#include "terminal/terminal_engine.h"
#include "terminal/terminal_mouse_encoder.h"

#include <gtest/gtest.h>
#include <map>
#include <queue>
#include <set>

using namespace zib::terminal;
using zib::protocol::kTerminalMouseModes;
using zib::protocol::TerminalMouseState;

namespace {

QByteArray decset(int mode, bool set) {
    return "\x1b[?" + QByteArray::number(mode) + (set ? 'h' : 'l');
}

// The engine lives for this call only, so no mode carries over from one capture to the next.
TerminalMouseState captureAfter(const QByteArray& output, std::int64_t offset = 0) {
    TerminalEngine engine;
    engine.write(output);
    return captureTerminalMouseState(engine, offset);
}

TEST(TerminalMouseStateCapture, FollowsWhatTheProgramSetAndReset) {
    // In tracking and encoding, 0 means that no such mode is in effect. The enabled modes are
    // listed in ascending order, whatever order the output set them in.
    struct Case {
        QByteArray output;
        std::vector<int> enabled;
        int tracking;
        int encoding;
    };
    const Case cases[] = {
        {"", {}, 0, 0},
        {"\x1b[?9h", {9}, 9, 0},
        {"\x1b[?1000h\x1b[?1006h", {1000, 1006}, 1000, 1006},
        {"\x1b[?1000;1006h", {1000, 1006}, 1000, 1006},
        {"\x1b[?1002h", {1002}, 1002, 0},
        {"\x1b[?1003h\x1b[?1005h", {1003, 1005}, 1003, 1005},
        {"\x1b[?1000h\x1b[?1015h", {1000, 1015}, 1000, 1015},
        {"\x1b[?1000h\x1b[?1016h", {1000, 1016}, 1000, 1016},
        {"\x1b[?1016h", {1016}, 0, 1016}, // an encoding without tracking
        {"\x1b[?1000h\x1b[?1003h", {1000, 1003}, 1003, 0},
        {"\x1b[?1003h\x1b[?1000h", {1000, 1003}, 1000, 0},         // the last one set wins
        {"\x1b[?1000h\x1b[?1003h\x1b[?1000l", {1003}, 0, 0},       // a reset falls back to none
        {"\x1b[?1006h\x1b[?1015h\x1b[?1005l", {1006, 1015}, 0, 0}, // even of a mode not in effect
        {"\x1b[?1000h\x1b[?1006h\x1b[?1000;1006l", {}, 0, 0},
        {"\x1b[?1000h\x1b[?1006h\x1b"
         "c",
         {},
         0,
         0}, // full reset
        {"\x1b[?1000h\x1b[?1006h\x1b[?1049h\x1b[?25l", {1000, 1006}, 1000, 1006},
        {"\x1b[?1001h\x1b[?1004h", {}, 0, 0},             // not mouse modes
        {"\x1b[1000h\x1b[?1000$h", {}, 0, 0},             // not DEC private mode sets
        {"\x1b[?1000\n;1006h", {1000, 1006}, 1000, 1006}, // a control inside the sequence
    };
    for (const auto& c : cases) {
        // Cuts the output before its first byte, in the middle and before its last byte, so the
        // parser has to carry an unfinished sequence over to the next write. The empty output
        // gives a split of -1 here, and both parts are still empty.
        for (qsizetype split : {qsizetype(0), c.output.size() / 2, c.output.size() - 1}) {
            TerminalEngine engine;
            engine.write(c.output.left(split));
            engine.write(c.output.mid(split));
            const auto state = captureTerminalMouseState(engine, 77);
            EXPECT_EQ(state.enabledModes(), c.enabled) << c.output.toStdString();
            EXPECT_EQ(state.trackingMode(), c.tracking) << c.output.toStdString();
            EXPECT_EQ(state.encodingMode(), c.encoding) << c.output.toStdString();
            EXPECT_EQ(state.offset(), 77);
        }
    }
}

TEST(TerminalMouseStateCapture, TerminalWith1000And1006GivesItsJson) {
    // The offset is the caller's number, not a count of the output, which is 16 bytes here. The
    // comparison is on text, so the order of the keys matters too.
    EXPECT_EQ(captureAfter("\x1b[?1000h\x1b[?1006h", 4096).toJson().dump(),
              R"({"offset":4096,"enabledModes":[1000,1006],"trackingMode":1000,"encodingMode":1006})");
}

// Every state a program can reach with set/reset sequences, found breadth
// first from the initial state: the capture must give the model's flags and
// effective modes and pass validation.
TEST(TerminalMouseStateCapture, MatchesTheModelInEveryReachableState) {
    // Flags remember each mode separately, while tracking and encoding are single slots that the
    // last command of their group overwrites. Setting 1000, setting 1003 and resetting 1000 leaves
    // the flags {1003} but tracking 0.
    struct Model {
        std::set<int> flags;
        int tracking = 0;
        int encoding = 0;
        void apply(int mode, bool set) {
            const bool isTracking = mode < 1005;
            // The casts give both branches the type void; insert and erase return different types,
            // which the conditional operator could not combine.
            set ? (void)flags.insert(mode) : (void)flags.erase(mode);
            (isTracking ? tracking : encoding) = set ? mode : 0;
        }
        auto key() const { return std::tuple(flags, tracking, encoding); }
    };
    // Each state with the first output that led to it. As the search is breadth first, that is
    // also one with the fewest sequences, which keeps failure messages short.
    std::map<decltype(Model().key()), QByteArray> reached;
    std::queue<std::pair<Model, QByteArray>> queue;
    queue.push({Model{}, QByteArray()});
    reached[Model{}.key()] = QByteArray();
    while (!queue.empty()) {
        // A copy, not a reference: pop() destroys the front element while model and output are
        // still needed.
        auto [model, output] = queue.front();
        queue.pop();
        for (const int mode : kTerminalMouseModes) {
            for (const bool set : {true, false}) {
                Model next = model;
                next.apply(mode, set);
                // Only a state not seen before is queued. The number of states is finite, so the
                // queue runs empty in the end.
                if (reached.emplace(next.key(), output + decset(mode, set)).second) {
                    queue.push({next, output + decset(mode, set)});
                }
            }
        }
    }
    // Keeps the loop below from passing on a search that stopped early. With the eight modes of
    // the table above, each group of four has 47 states, together 47 * 47 = 2209.
    ASSERT_GT(reached.size(), 1000u);
    for (const auto& [key, output] : reached) {
        const auto& [flags, tracking, encoding] = key;
        const auto state = captureAfter(output);
        EXPECT_EQ(state.enabledModes(), std::vector<int>(flags.begin(), flags.end())) << output.toStdString();
        EXPECT_EQ(state.trackingMode(), tracking) << output.toStdString();
        EXPECT_EQ(state.encodingMode(), encoding) << output.toStdString();
    }
}

// The point 35,47 lies in column 35 / 10 + 1 = 4 and row 47 / 20 + 1 = 3. Without an encoding each
// value is sent as one byte with 32 added, so 4 and 3 become $ and #. At x 3005 the column is 301,
// and 333 no longer fits a byte: mode 1005 writes it as the UTF-8 pair C5 8D, the plain form
// reports nothing.
TEST(TerminalMouseEncoder, EncodesReportsInEveryEncoding) {
    struct Case {
        int tracking;
        int encoding;
        TerminalMouseEvent event;
        std::string report;
    };
    const TerminalMouseEvent press{MouseEventType::press, MouseButton::left, 35, 47};
    const TerminalMouseEvent release{MouseEventType::release, MouseButton::right, 35, 47};
    const TerminalMouseEvent motion{MouseEventType::motion, MouseButton::none, 35, 47};
    const Case cases[] = {
        {0, 0, press, ""},
        {9, 0, press, "\x1b[M $#"},
        {9, 0, release, ""},
        {1000, 0, release, "\x1b[M#$#"},
        {1000, 1006, release, "\x1b[<2;4;3m"},
        {1000, 1015, press, "\x1b[32;4;3M"},
        {1000, 1016, press, "\x1b[<0;35;47M"},
        {1000, 0, motion, ""},
        {1002, 1006, motion, ""}, // no button held
        {1003, 1006, motion, "\x1b[<35;4;3M"},
        {1000, 1005, {MouseEventType::press, MouseButton::left, 3005, 37}, "\x1b[M \xC5\x8D\""},
        {1000, 0, {MouseEventType::press, MouseButton::left, 3005, 37}, ""},
    };
    for (const auto& c : cases) {
        // A new encoder for each case, as an encoder remembers the last cell it reported and could
        // swallow a later motion.
        TerminalMouseEncoder encoder;
        encoder.setGeometry({4096, 2048, 10, 20, 0});
        encoder.setTrackingMode(c.tracking);
        encoder.setEncodingMode(c.encoding);
        EXPECT_EQ(encoder.encode(c.event), c.report) << c.tracking << "/" << c.encoding;
    }
}

TEST(TerminalMouseEncoder, SkipsMotionInsideTheLastReportedCellUnlessAskedNotTo) {
    TerminalMouseEncoder encoder;
    encoder.setTrackingMode(1003);
    encoder.setEncodingMode(1006);
    // The same event is sent each time, so it stays in one cell whatever the cell size is; no
    // geometry is set here.
    const TerminalMouseEvent motion{MouseEventType::motion, MouseButton::none, 35, 47};
    EXPECT_FALSE(encoder.encode(motion).empty());
    EXPECT_TRUE(encoder.encode(motion).empty());
    encoder.setTrackLastCell(false);
    EXPECT_FALSE(encoder.encode(motion).empty());
}

} // namespace
