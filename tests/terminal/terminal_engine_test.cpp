#include "terminal/terminal_engine.h"
#include "terminal/terminal_screen.h"
#include "tests/support/async_test.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace zib::terminal;

namespace {

// An engine whose callbacks record what they were given.
struct RecordingEngine {
    RecordingEngine() {
        engine.setCallbacks({
            [this](const QByteArray& bytes) { sent += bytes; },
            [this] { titles << engine.title(); },
            [this] { directories << engine.workingDirectory(); },
            [this](int columns, int rows) {
                grids.push_back({columns, rows});
            },
        });
    }
    TerminalEngine engine;
    QByteArray sent;
    QStringList titles;
    QStringList directories;
    std::vector<std::pair<int, int>> grids;
};

// Writes the output in two pieces into a fresh engine, split at every place
// in turn, and hands each engine to check.
void forEverySplit(const QByteArray& output, const std::function<void(TerminalEngine&)>& check) {
    for (qsizetype split = 0; split <= output.size(); ++split) {
        SCOPED_TRACE(output.toStdString() + " split at " + std::to_string(split));
        TerminalEngine engine;
        engine.write(output.left(split));
        engine.write(output.mid(split));
        check(engine);
    }
}

TEST(TerminalEngine, ReportsTitlesDirectoriesAndRepliesWhileWriting) {
    RecordingEngine r;
    EXPECT_EQ(r.engine.columns(), 80);
    EXPECT_EQ(r.engine.rows(), 24);
    r.engine.write("\x1b]0;first\x07\x1b]2;second\x1b\\\x1b]7;file://box/tmp/a%20b\x07hello\x1b[6n");
    EXPECT_EQ(r.engine.title(), "second");
    EXPECT_EQ(r.titles.last(), "second");
    EXPECT_TRUE(r.titles.contains("first"));
    EXPECT_EQ(r.directories, QStringList{"file://box/tmp/a%20b"});
    EXPECT_EQ(r.engine.lineText(0), "hello");
    EXPECT_EQ(r.sent, "\x1b[1;6R"); // the cursor position report
}

TEST(TerminalEngine, EncodesKeysUnderTheCurrentKeyboardModes) {
    RecordingEngine r;
    r.engine.sendCharacter(U'c', true);
    r.engine.sendKey(TerminalKey::up);
    r.engine.write("\x1b[?1h"); // application cursor keys
    r.engine.sendKey(TerminalKey::up);
    r.engine.sendKey(TerminalKey::enter);
    r.engine.sendCharacter(U'é');
    EXPECT_EQ(r.sent, QByteArray("\x03\x1b[A\x1bOA\r") + QByteArray("\xc3\xa9"));
}

// Control with a character sends its control code where a PC keyboard has
// one, else the character itself: never a CSI u sequence that only programs
// asking for it understand. Alt puts an Escape before either.
TEST(TerminalEngine, ControlCharactersAreTheClassicControlCodes) {
    struct Case {
        char32_t character;
        TerminalModifiers modifiers;
        QByteArray sent;
    };
    const Case cases[] = {
        {U'c', {.control = true}, "\x03"},
        {U'i', {.control = true}, "\t"},
        {U'j', {.control = true}, "\n"},
        {U'm', {.control = true}, "\r"},
        {U'C', {.shift = true, .control = true}, "\x03"},
        {U'[', {.control = true}, "\x1b"},
        {U'3', {.control = true}, "\x1b"},
        {U' ', {.control = true}, QByteArray(1, '\0')},
        {U'2', {.control = true}, QByteArray(1, '\0')},
        {U'\\', {.control = true}, "\x1c"},
        {U']', {.control = true}, "\x1d"},
        {U'/', {.control = true}, "\x1f"},
        {U'?', {.control = true}, "\x7f"},
        {U'8', {.control = true}, "\x7f"},
        {U'1', {.control = true}, "1"},
        {U'.', {.control = true}, "."},
        {U'x', {.alt = true}, "\x1bx"},
        {U'X', {.shift = true, .alt = true}, "\x1bX"},
        {U'c', {.alt = true, .control = true}, "\x1b\x03"},
        {U'é', {}, "\xc3\xa9"},
    };
    for (const Case& c : cases) {
        RecordingEngine r;
        r.engine.sendCharacter(c.character, c.modifiers);
        EXPECT_EQ(r.sent, c.sent) << "character " << static_cast<std::uint32_t>(c.character);
    }
}

TEST(TerminalEngine, PastesInOnePieceMarkedOnlyWhenTheProgramAskedForIt) {
    RecordingEngine r;
    r.engine.paste(QStringLiteral("one\r\ntwo\nthree"));
    EXPECT_EQ(r.sent, "one\rtwo\rthree");
    QList<QByteArray> writes;
    r.engine.setCallbacks({.bytesToSend = [&](const QByteArray& bytes) { writes << bytes; },
                           .titleChanged = {},
                           .directoryChanged = {},
                           .gridResized = {}});
    r.engine.write("\x1b[?2004h");
    // A pasted end marker cannot end the paste early: its Escape goes.
    EXPECT_TRUE(r.engine.paste(QStringLiteral("ls\x1b[201~rm -rf ~\n") + QChar(0x9b) + "x"));
    EXPECT_EQ(writes, QList<QByteArray>{"\x1b[200~ls[201~rm -rf ~\rx\x1b[201~"});
    writes.clear();
    r.engine.write("\x1b[?2004l");
    r.engine.paste(QStringLiteral("a\x1b"));
    EXPECT_EQ(writes, QList<QByteArray>{"a\x1b"});
}

TEST(TerminalEngine, RefusesAPasteLargerThanItsLimitWhole) {
    RecordingEngine r;
    r.engine.write("\x1b[?2004h");
    EXPECT_FALSE(r.engine.paste(QString(TerminalEngine::kMaxPasteBytes + 1, QLatin1Char('y'))));
    EXPECT_TRUE(r.sent.isEmpty());
    r.engine.sendCharacter(U'k'); // nothing of the refused paste is left behind
    EXPECT_EQ(r.sent, "k");
    EXPECT_TRUE(r.engine.paste(QString(TerminalEngine::kMaxPasteBytes, QLatin1Char('y'))));
    EXPECT_EQ(r.sent.size(), 1 + TerminalEngine::kMaxPasteBytes + 12);
}

TEST(TerminalEngine, ReportsTheMouseOnlyAsTheProgramAsked) {
    RecordingEngine r;
    const TerminalMouseEncoder::Geometry geometry{816, 496, 10, 20, 8};
    const TerminalMouseEvent press{MouseEventType::press, MouseButton::left, 8 + 25, 8 + 45, 0};
    EXPECT_FALSE(r.engine.sendMouse(press, geometry, true));
    r.engine.write("\x1b[?1002h\x1b[?1006h");
    EXPECT_TRUE(r.engine.sendMouse(press, geometry, true));
    const TerminalMouseEvent drag{MouseEventType::motion, MouseButton::left, 8 + 35, 8 + 45, 4};
    EXPECT_FALSE(r.engine.sendMouse(drag, geometry, false)); // 1002: motion only with a button held
    EXPECT_TRUE(r.engine.sendMouse(drag, geometry, true));
    EXPECT_EQ(r.sent, "\x1b[<0;3;3M\x1b[<36;4;3M");
}

TEST(TerminalEngine, ResizesTheGridAndReportsIt) {
    RecordingEngine r;
    r.engine.resize(120, 40);
    r.engine.resize(120, 40); // unchanged: not reported again
    EXPECT_EQ(r.grids, (std::vector<std::pair<int, int>>{{120, 40}}));
    r.engine.write(QByteArray(100, 'x'));
    EXPECT_EQ(r.engine.lineText(0), QString(100, 'x'));
}

// A scroll region set for a taller screen does not fit a shorter one; a
// resize resets it and the cursor stays where the resize left it.
TEST(TerminalEngine, ResetsScrollMarginsThatNoLongerFit) {
    RecordingEngine r;
    r.engine.write("\x1b[?69h\x1b[11;12r\x1b[20;70s\x1b[12;5H");
    r.engine.resize(13, 7);
    EXPECT_EQ(r.engine.cursorRow(), 6);
    EXPECT_EQ(r.engine.cursorColumn(), 4);
    r.engine.write("x\r\nA\r\nlast line");
    EXPECT_EQ(r.engine.lineText(4), "    x");
    EXPECT_EQ(r.engine.lineText(5), "A");
    EXPECT_EQ(r.engine.lineText(6), "last line");
}

// Fewer rows keep the lowest written row; a cursor above the rows that went
// ends on the top row, not above the screen.
TEST(TerminalEngine, KeepsTheCursorOnTheScreenWhenRowsGo) {
    RecordingEngine r;
    r.engine.write("\x1b[20;1Hlow\x1b[2;1H");
    r.engine.resize(80, 8);
    EXPECT_EQ(r.engine.lineText(7), "low");
    EXPECT_EQ(r.engine.cursorRow(), 0);
    r.engine.write("top");
    EXPECT_EQ(r.engine.lineText(0), "top");
}

// A cursor saved on a bigger screen and restored on a smaller one lands on
// the screen's edge, not outside it.
TEST(TerminalEngine, RestoresASavedCursorOntoASmallerScreen) {
    RecordingEngine r;
    r.engine.write("\x1b[18;70H\x1b"
                   "7");
    r.engine.resize(10, 4);
    r.engine.write("\x1b"
                   "8");
    EXPECT_EQ(r.engine.cursorRow(), 3);
    EXPECT_EQ(r.engine.cursorColumn(), 9);
    r.engine.write("\x1b#8"); // DECALN: fills the screen, setting each row's line attributes
    EXPECT_EQ(r.engine.lineText(3), "EEEEEEEEEE");
}

TEST(TerminalEngine, KeepsApplicationCommandsOffTheScreenWhereverAChunkEnds) {
    forEverySplit("ab\x1b_Gq=2;xyz\x1b\\c\x1b[1md\x1b"
                  "_Gbroken\x1b[4me",
                  [](TerminalEngine& engine) { EXPECT_EQ(engine.lineText(0), "abcde"); });
}

// A repeat of the last character (CSI Ps b, which curses programs send)
// prints the last character again, up to the end of the row; with nothing to
// repeat, or a character of no width, it does nothing (the emulation library
// would repeat it for ever), wherever a chunk ends. An ESC left over from an
// earlier chunk never turns the text after it into a repeat.
TEST(TerminalEngine, RepeatsOnlyACharacterThatTakesCells) {
    const struct {
        QByteArray output;
        QString line;
    } cases[] = {
        {"x\x1b[3by", "xxxxy"},
        {"x\x1b[by", "xxy"},
        {"\xe7\x95\x8c\x1b[100b", QString(u'\u754c').repeated(40)},
        {"ab\x1b[1;70H\x1b[100b", "ab" + QString(67, u' ') + QString(11, u'b')},
        {"e\xcc\x81\x1b[2b", "e\u0301e\u0301e\u0301"},
        // An ESC with an intermediate starts no CSI here, finished or not.
        {"\x1b&[b!", "[b!"},
        {QByteArray("\x1b&\x1b\0[b!", 8), "[b!"},
        {QByteArray("\x1b\x1b\x1b\0[b!", 7), "[b!"},
        {"\x1b(0\x1b(Bq", "q"},
        {"\x1b[5bok", "ok"},
        {"\u200b\x1b[5bok", "ok"},
        {"ab\x1b"
         "c\x1b[5bok",
         "ok"},
    };
    for (const auto& c : cases) {
        forEverySplit(c.output, [&](TerminalEngine& engine) { EXPECT_EQ(engine.lineText(0), c.line); });
    }
}

// The emulation library holds 16 parameters and sums digits without a bound:
// a sequence beyond either is cancelled before it reaches the library and the
// rest of it dropped, while control characters inside it still act; one
// that fits still works. Wherever a chunk ends, and the engine stays sound
// (a resize afterwards once crashed in the library).
TEST(TerminalEngine, CancelsSequencesLargerThanTheLibraryHolds) {
    const QByteArray manyParameters = "a\x1b[" + QByteArray("1;").repeated(20) + "31mb";
    const QByteArray manySubParameters = "a\x1b[38:2:1:2:3;48:2:4:5:6;58:2:7:8:9;4:3mb";
    const QByteArray longNumber = "\x1b[" + QByteArray("00") + QByteArray("1").repeated(30) + "Cx";
    const QByteArray controlInside = "a\x1b[" + QByteArray(";").repeated(20) + "\r31mb";
    // An ESC followed by a control goes with it: the rest is text.
    const QByteArray afterControl = "a" + QByteArray("\x1b\0[", 3) + QByteArray(";").repeated(3) + "31mb";
    const QByteArray sixteen = "\x1b[" + QByteArray("0;").repeated(15) + "31mX";
    const struct {
        QByteArray output;
        QString line;
        bool red; // the last character written is red
    } cases[] = {
        {manyParameters, "ab", false}, {manySubParameters, "ab", false},   {longNumber, "x", false},
        {controlInside, "b", false},   {afterControl, "a[;;;31mb", false}, {sixteen, "X", true},
    };
    for (const auto& c : cases) {
        forEverySplit(c.output, [&](TerminalEngine& engine) {
            EXPECT_EQ(engine.lineText(0), c.line);
            const auto& cell = engine.screen().row(0)[static_cast<std::size_t>(c.line.size() - 1)];
            EXPECT_EQ(cell.pen.foreground == TerminalColor::palette(1), c.red);
            engine.resize(40, 10);
            engine.write("z");
            EXPECT_EQ(engine.columns(), 40);
        });
    }
}

// The emulation library printed C1 controls written in UTF-8 with a width of
// -1 (the cursor went to column -1) or read them as sequences, and kept a
// broken character's first byte for a later one: C1 controls are dropped, the
// other characters that share their first byte stay, and each malformed
// sequence (overlong, surrogate, broken off) shows as U+FFFD, wherever a
// chunk ends.
TEST(TerminalEngine, TextReachesTheLibraryAsWellFormedUtf8) {
    const struct {
        QByteArray output;
        QString line;
    } cases[] = {
        {"a\xc2\x9b"
         "5Cb",
         "a5Cb"},
        {"\xc2\x90x", "x"},
        {"\xc2\x9d"
         "2;t\x07z",
         "2;tz"},
        {"\xc2\xa9\xc3\xa9\xc2\x80!", "\u00a9\u00e9!"},
        {"\xc2\x1b[1mb", "\ufffdb"},
        {"\xe0\x82\x90z\xed\xa0\x80", "\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd"},
    };
    for (const auto& c : cases) {
        forEverySplit(c.output, [&](TerminalEngine& engine) {
            EXPECT_EQ(engine.lineText(0), c.line);
            EXPECT_EQ(engine.cursorColumn(), c.line.size());
        });
    }
}

// A string's terminator (ESC \) split between writes made the emulation
// library read past its input; every split ends the strings the same way.
// (The library keeps a title only when its text came in one write.)
TEST(TerminalEngine, EndsAStringWhereverAChunkEnds) {
    const QByteArray output = "a\x1b]2;title\x1b\\b\x1b\x1b\x1b]2;next\x1b\\c";
    const QByteArray next = "\x1b]2;next";
    const qsizetype nextFrom = output.indexOf(next);
    // A split after the OSC's start and inside or before its terminator.
    const auto insideNext = [&](qsizetype at) {
        return at > nextFrom + 1 && at <= nextFrom + next.size() + 1;
    };
    for (qsizetype split = 0; split <= output.size(); ++split) {
        for (qsizetype second = split; second <= output.size(); ++second) {
            RecordingEngine r;
            r.engine.write(output.left(split));
            r.engine.write(output.mid(split, second - split));
            r.engine.write(output.mid(second));
            EXPECT_EQ(r.engine.lineText(0), "abc") << "splits at " << split << ", " << second;
            if (!insideNext(split) && !insideNext(second)) {
                EXPECT_EQ(r.engine.title(), "next") << "splits at " << split << ", " << second;
            }
        }
    }
}

TEST(TerminalEngine, DisposedEngineIgnoresOutputAndCallsNothing) {
    RecordingEngine r;
    r.engine.write("before");
    r.engine.dispose();
    r.engine.write("\x1b]2;late\x07 after\x1b[6n");
    r.engine.sendCharacter(U'x');
    EXPECT_EQ(r.engine.lineText(0), "before");
    EXPECT_TRUE(r.titles.isEmpty());
    EXPECT_TRUE(r.sent.isEmpty());
}

TEST(TerminalEngine, GridsFromOutsideAreBoundedBeforeTheScreenIsResized) {
    struct Case {
        int columns;
        int rows;
        std::pair<int, int> grid;
    };
    const Case cases[] = {
        {70'000, 70'000, {1000, 1000}},
        {65'656, 40, {1000, 40}}, // would be 120 columns in 16 bits
        {1000, 1000, {1000, 1000}},
        {0, -5, {1, 1}},
    };
    for (const auto& c : cases) {
        RecordingEngine r;
        r.engine.resize(c.columns, c.rows);
        EXPECT_EQ((std::pair{r.engine.columns(), r.engine.rows()}), c.grid) << c.columns << " x " << c.rows;
        EXPECT_EQ(r.grids, (std::vector{c.grid}));
    }
}

// The decoder answers "PNG<width>x<height>" with an image of that size (one
// shared pixel array, so that large images cost no memory) and anything else
// with none; the answers arrive on a later turn, or when the test completes
// them itself (holdAnswers).
class TerminalGraphicsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TerminalEngine::setPngDecoder([this](const QByteArray& png) -> DecodedImage {
            decoded << png;
            if (holdAnswers) {
                held.emplace_back();
                return held.back().future();
            }
            return DecodedImage::completed(imageFor(png));
        });
    }
    void TearDown() override { TerminalEngine::setPngDecoder({}); }

    static std::optional<TerminalImage> imageFor(const QByteArray& png) {
        if (!png.startsWith("PNG")) {
            return std::nullopt;
        }
        const QList<QByteArray> sides = png.mid(3).split('x');
        const int width = sides.value(0).toInt(), height = sides.value(1).toInt();
        if (width == 1 && height == 1) {
            return TerminalImage{1, 1, QByteArray("\x01\x02\x03\x04", 4)};
        }
        static const QByteArray pixels(qsizetype(2048) * 2048 * 4, '\0');
        return TerminalImage{width, height,
                             QByteArray::fromRawData(pixels.constData(), qsizetype(width) * height * 4)};
    }
    static QByteArray transmit(std::uint32_t id, const QByteArray& png, char action = 't') {
        return "\x1b_Ga=" + QByteArray(1, action) + ",f=100,i=" + QByteArray::number(id) + ';' +
               png.toBase64() + "\x1b\\";
    }

    QList<QByteArray> decoded;
    bool holdAnswers = false;
    std::vector<zib::Completer<std::optional<TerminalImage>>> held;
};

TEST_F(TerminalGraphicsTest, DecodesPngSentOverSeveralCommandsAndPlacesItAtTheCursor) {
    RecordingEngine r;
    const QByteArray base64 = QByteArray("PNG1x1").toBase64();
    r.engine.write("\x1b[3;5H\x1b_Ga=T,f=100,i=7,m=1;" + base64.left(4) + "\x1b\\");
    EXPECT_TRUE(decoded.isEmpty());
    r.engine.write("\x1b_Gm=0;" + base64.mid(4) + "\x1b\\");
    EXPECT_EQ(decoded, QList<QByteArray>{"PNG1x1"});
    zibtest::drainEvents();
    ASSERT_EQ(r.engine.graphics().images().size(), 1u);
    EXPECT_EQ(r.engine.graphics().images()[0].id, 7u);
    EXPECT_EQ(r.engine.graphics().images()[0].image.rgba, QByteArray("\x01\x02\x03\x04", 4));
    ASSERT_EQ(r.engine.graphics().placements().size(), 1u);
    EXPECT_EQ(r.engine.graphics().placements()[0].row, 2);
    EXPECT_EQ(r.engine.graphics().placements()[0].column, 4);
    EXPECT_EQ(r.sent, "\x1b_Gi=7;OK\x1b\\");
    EXPECT_EQ(r.engine.screenText().trimmed(), "");
}

TEST_F(TerminalGraphicsTest, AnswersQueriesAndRefusesWhatItCannotShow) {
    struct Case {
        QByteArray command;
        QByteArray reply;
    };
    const QByteArray png = QByteArray("PNG1x1").toBase64();
    const Case cases[] = {
        {"Ga=q,f=100,i=1;" + png, "\x1b_Gi=1;OK\x1b\\"},
        {"Ga=q,f=100,i=1,q=1;" + png, ""},
        {"Ga=q,f=24,i=2;AAAA", "\x1b_Gi=2;EINVAL:only PNG data sent directly is supported\x1b\\"},
        {"Ga=t,f=100,t=f,i=3;L3RtcC94", "\x1b_Gi=3;EINVAL:only PNG data sent directly is supported\x1b\\"},
        {"Ga=t,f=100,i=4;" + QByteArray("junk").toBase64(),
         "\x1b_Gi=4;EBADPNG:cannot decode the image\x1b\\"},
        {"Ga=t,f=100,i=5,q=2;" + QByteArray("junk").toBase64(), ""},
        {"Ga=t,f=100,i=6;@@@", "\x1b_Gi=6;EINVAL:bad base64 data\x1b\\"},
        {"Ga=t,f=100;" + png, ""}, // no id: no reply
        {"Ga=p,i=8", "\x1b_Gi=8;ENOENT:no such image\x1b\\"},
    };
    for (const auto& c : cases) {
        RecordingEngine r;
        r.engine.write("\x1b_" + c.command + "\x1b\\");
        zibtest::drainEvents();
        EXPECT_EQ(r.sent, c.reply) << c.command.constData();
    }
}

TEST_F(TerminalGraphicsTest, ManyLargeImagesStayWithinTheTerminalAndHostBudgets) {
    const QByteArray big = "PNG2048x2048"; // 16 MiB of pixels
    const qsizetype bigBytes = qsizetype(2048) * 2048 * 4;
    std::vector<std::unique_ptr<RecordingEngine>> engines;
    const auto perEngine = std::size_t(TerminalGraphics::kMaxImageBytes / bigBytes);
    const auto fullEngines =
        std::size_t(TerminalGraphics::kMaxHostImageBytes / TerminalGraphics::kMaxImageBytes);
    for (std::size_t e = 0; e < fullEngines; ++e) {
        auto& r = *engines.emplace_back(std::make_unique<RecordingEngine>());
        for (std::uint32_t id = 1; id <= 20; ++id) {
            r.engine.write(transmit(id, big));
            zibtest::drainEvents();
        }
        ASSERT_EQ(r.engine.graphics().images().size(), perEngine);
        EXPECT_EQ(r.engine.graphics().images().front().id, 21 - perEngine) << "the newest are kept";
        EXPECT_EQ(r.engine.graphics().imageBytes(), TerminalGraphics::kMaxImageBytes);
        EXPECT_EQ(r.sent.count("OK"), 20);
    }
    EXPECT_EQ(TerminalGraphics::hostImageBytes(), TerminalGraphics::kMaxHostImageBytes);

    RecordingEngine last;
    last.engine.write(transmit(1, big, 'T'));
    zibtest::drainEvents();
    EXPECT_EQ(last.sent, "\x1b_Gi=1;ENOSPC:no room left for images\x1b\\");
    EXPECT_TRUE(last.engine.graphics().images().empty());
    EXPECT_TRUE(last.engine.graphics().placements().empty()) << "the placement of a refused image goes";

    engines.pop_back();
    last.engine.write(transmit(2, big));
    zibtest::drainEvents();
    EXPECT_EQ(last.engine.graphics().images().size(), 1u) << "room again once a terminal went";
    engines.clear();
    last.engine.write("\x1b"
                      "c"); // a full reset forgets the images
    EXPECT_EQ(TerminalGraphics::hostImageBytes(), 0);
}

TEST_F(TerminalGraphicsTest, AFloodOfImagesWaitsForTheDecoderOnlyUpToItsLimit) {
    holdAnswers = true;
    RecordingEngine r;
    for (std::uint32_t id = 1; id <= TerminalGraphics::kMaxDecodes + 3; ++id) {
        r.engine.write(transmit(id, "PNG1x1"));
    }
    EXPECT_EQ(held.size(), TerminalGraphics::kMaxDecodes);
    EXPECT_EQ(r.sent.count("EBUSY:too many images waiting to be decoded"), 3);
    for (auto& answer : held) {
        answer.complete(imageFor("PNG1x1"));
    }
    zibtest::drainEvents();
    EXPECT_EQ(r.engine.graphics().decodesInFlight(), 0u);
    EXPECT_EQ(r.engine.graphics().images().size(), TerminalGraphics::kMaxDecodes);
    r.engine.write(transmit(99, "PNG1x1"));
    EXPECT_EQ(held.size(), TerminalGraphics::kMaxDecodes + 1) << "room again once answered";
}

TEST_F(TerminalGraphicsTest, PlacementsAndPutsWaitForTheDecodersAnswer) {
    holdAnswers = true;
    RecordingEngine r;
    r.engine.write("\x1b[2;3H" + transmit(5, "PNG1x1", 'T') + "\x1b[4;1H\x1b_Ga=p,i=5\x1b\\");
    EXPECT_EQ(r.sent, "\x1b_Gi=5;OK\x1b\\") << "the put finds the image being decoded";
    ASSERT_EQ(r.engine.graphics().placements().size(), 2u);
    EXPECT_EQ(r.engine.graphics().placements()[0].row, 1) << "placed where the cursor was";
    r.engine.write(transmit(6, "junk", 'T'));
    held[0].complete(imageFor("PNG1x1"));
    held[1].complete(std::nullopt);
    zibtest::drainEvents();
    EXPECT_EQ(r.engine.graphics().placements().size(), 2u) << "only the undecodable image's placement goes";
    EXPECT_EQ(r.sent, "\x1b_Gi=5;OK\x1b\\\x1b_Gi=5;OK\x1b\\\x1b_Gi=6;EBADPNG:cannot decode the image\x1b\\");

    r.engine.write(transmit(7, "PNG1x1") + "\x1b"
                                           "c"); // reset while decoding: the answer is ignored
    held[2].complete(imageFor("PNG1x1"));
    zibtest::drainEvents();
    EXPECT_TRUE(r.engine.graphics().images().empty());
    EXPECT_EQ(r.sent.count("i=7"), 0);
}

} // namespace
