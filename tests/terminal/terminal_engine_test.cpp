#include "terminal/terminal_engine.h"

#include <QList>
#include <QStringList>
#include <gtest/gtest.h>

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

TEST(TerminalEngine, KeepsApplicationCommandsOffTheScreenWhereverAChunkEnds) {
    const QByteArray output = "ab\x1b_Gq=2;xyz\x1b\\c\x1b[1md\x1b"
                              "_Gbroken\x1b[4me";
    for (qsizetype split = 0; split <= output.size(); ++split) {
        RecordingEngine r;
        r.engine.write(output.left(split));
        r.engine.write(output.mid(split));
        EXPECT_EQ(r.engine.lineText(0), "abcde") << "split at " << split;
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

class TerminalGraphicsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TerminalEngine::setPngDecoder([this](const QByteArray& png) -> std::optional<TerminalImage> {
            decoded << png;
            if (png != "PNGDATA") {
                return std::nullopt;
            }
            return TerminalImage{1, 1, QByteArray("\x01\x02\x03\x04", 4)};
        });
    }
    void TearDown() override { TerminalEngine::setPngDecoder({}); }

    QList<QByteArray> decoded;
};

TEST_F(TerminalGraphicsTest, DecodesPngSentOverSeveralCommandsAndPlacesItAtTheCursor) {
    RecordingEngine r;
    const QByteArray base64 = QByteArray("PNGDATA").toBase64();
    r.engine.write("\x1b[3;5H\x1b_Ga=T,f=100,i=7,m=1;" + base64.left(4) + "\x1b\\");
    EXPECT_TRUE(decoded.isEmpty());
    r.engine.write("\x1b_Gm=0;" + base64.mid(4) + "\x1b\\");
    EXPECT_EQ(decoded, QList<QByteArray>{"PNGDATA"});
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
    const QByteArray png = QByteArray("PNGDATA").toBase64();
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
    };
    for (const auto& c : cases) {
        RecordingEngine r;
        r.engine.write("\x1b_" + c.command + "\x1b\\");
        EXPECT_EQ(r.sent, c.reply) << c.command.constData();
    }
}

} // namespace
