// The terminal view on real sessions (programs on pseudo-terminals), made by
// the factory the host's window uses: what programs print is painted, and
// what the user pastes and clicks reaches them as they asked for it.
// Offscreen platform.

#include "app/ui/terminal_palette.h"
#include "app/ui/terminal_view.h"
#include "tests/app/terminal/terminal_manager_fixture.h"
#include "tests/app/ui/terminal_view_probe.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

using zib::TerminalPalette;
using zib::TerminalView;
using zibtest::waitUntil;

class TerminalViewSessionTest : public zibtest::TerminalManagerTest {
protected:
    void TearDown() override {
        view.reset();
        zibtest::TerminalManagerTest::TearDown();
    }

    // A session running the script, shown in a view of 80 x 24 made by the
    // window's factory.
    void run(const QByteArray& script) {
        session = manager().session(manager().createSession(80, this->script(script), 24));
        ASSERT_TRUE(session);
        view.reset(dynamic_cast<TerminalView*>(TerminalView::factory()(session, nullptr)));
        ASSERT_TRUE(view);
        probe = std::make_unique<zibtest::TerminalViewProbe>(*view);
        probe->showWithGrid(80, 24);
    }
    bool screenShows(const QString& text) {
        return waitUntil([&] { return session->controller().screenText().contains(text); });
    }

    std::shared_ptr<zib::TerminalSession> session;
    std::unique_ptr<TerminalView> view;
    std::unique_ptr<zibtest::TerminalViewProbe> probe;
};

TEST_F(TerminalViewSessionTest, PaintsAProgramsColoursWideCharactersAndEmoji) {
    run("printf '\\033[31mred\\033[0m \\033[42mgreen\\033[0m \\033[38;5;196mX\\033[0m "
        "\\033[38;2;10;200;30mT\\033[0m\\n'\n"
        "printf '\\346\\274\\242|\\360\\237\\230\\200|\\n'\n"
        "exec cat");
    ASSERT_TRUE(screenShows(QString::fromUtf8("\xe6\xbc\xa2|\xf0\x9f\x98\x80|")));
    const QImage image = probe->image();
    const QColor black(Qt::black);
    EXPECT_TRUE(zibtest::near(probe->ink(image, 0, 0, black), TerminalPalette::indexed(1))); // r
    EXPECT_TRUE(
        zibtest::near(probe->cellCorner(image, 0, 4), TerminalPalette::indexed(2))); // green's background
    EXPECT_TRUE(zibtest::near(probe->ink(image, 0, 4, TerminalPalette::indexed(2)),
                              TerminalPalette::defaultForeground));
    EXPECT_TRUE(zibtest::near(probe->cellCorner(image, 0, 9), black));                  // after it
    EXPECT_TRUE(zibtest::near(probe->ink(image, 0, 10, black), QColor(255, 0, 0)));     // 196
    EXPECT_TRUE(zibtest::near(probe->ink(image, 0, 12, black), QColor(10, 200, 30)));   // true colour
    EXPECT_FALSE(zibtest::isBlank(image, view->cellRect(1, 0), black));                 // the CJK glyph's
    EXPECT_FALSE(zibtest::isBlank(image, view->cellRect(1, 1), black));                 // two halves
    EXPECT_TRUE(zibtest::hasPixel(image, view->cellRect(1, 3, 2), [](const QColor& c) { // a yellow face
        return c.red() > 180 && c.green() > 120 && c.blue() < 90;
    }));
}

// The program reads its input raw and prints what it got in hex.
TEST_F(TerminalViewSessionTest, BracketedPasteReachesTheProgramMarked) {
    run("stty raw -echo\n"
        "printf '\\033[?2004hREADY\\r\\n'\n"
        "head -c 17 | od -An -tx1 -w17\n"
        "exec cat");
    ASSERT_TRUE(screenShows("READY"));
    QGuiApplication::clipboard()->setText(QStringLiteral("ab\ncd"));
    QTest::keyClick(view.get(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(screenShows("1b 5b 32 30 30 7e 61 62 0d 63 64 1b 5b 32 30 31 7e"));
}

TEST_F(TerminalViewSessionTest, MouseReportsReachAProgramThatAskedForThem) {
    run("stty raw -echo\n"
        "printf '\\033[?1000h\\033[?1006hREADY\\r\\n'\n"
        "head -c 18 | od -An -c -w18\n"
        "exec cat");
    ASSERT_TRUE(screenShows("READY"));
    probe->click(view->cellRect(2, 4).center());
    EXPECT_TRUE(screenShows("033   [   <   0   ;   5   ;   3   M 033   [   <   0   ;   5   ;   3   m"));
}

// A full-screen program takes the alternate screen and gives it back: the
// main screen returns as it was.
TEST_F(TerminalViewSessionTest, AFullScreenProgramLeavesTheMainScreenAsItWas) {
    QFile file(scripts.path() + QStringLiteral("/pager.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("first page line\nsecond page line\n");
    file.close();
    run("printf 'main line 1\\nmain line 2\\n'\n"
        "less " +
        file.fileName().toUtf8() +
        "\n"
        "printf 'back\\n'\n"
        "exec cat");
    const auto& engine = session->controller();
    // The pager starts on the alternate screen where the cursor was.
    ASSERT_TRUE(waitUntil([&] {
        return engine.isAlternateScreenActive() && engine.lineText(2) == "first page line";
    })) << engine.screenText().toStdString();
    EXPECT_EQ(engine.lineText(0), "");
    EXPECT_FALSE(zibtest::isBlank(probe->image(), view->cellRect(2, 0, 15), Qt::black));
    EXPECT_TRUE(zibtest::isBlank(probe->image(), view->cellRect(0, 0, 11), Qt::black));
    QTest::keyClick(view.get(), Qt::Key_Q);
    ASSERT_TRUE(waitUntil([&] { return !engine.isAlternateScreenActive() && engine.lineText(2) == "back"; }));
    EXPECT_EQ(engine.lineText(0), "main line 1");
    EXPECT_EQ(engine.lineText(1), "main line 2");
    EXPECT_EQ(engine.lineText(3), "");
    // Painted as it is now: the main screen's text, none of the pager's.
    const QImage image = probe->image();
    EXPECT_FALSE(zibtest::isBlank(image, view->cellRect(2, 0, 4), Qt::black));
    EXPECT_TRUE(zibtest::isBlank(image, view->cellRect(3, 1, 16), Qt::black)); // the cursor is at (3, 0)
    EXPECT_TRUE(zibtest::isBlank(image, view->cellRect(0, 12, 4), Qt::black)); // "main line 1" ends at 11
}

TEST_F(TerminalViewSessionTest, TheFactorysViewReportsItsGridAndNeverTakesTheFocusItself) {
    run("exec cat");
    EXPECT_EQ(view->focusPolicy(), Qt::StrongFocus);
    view->resize(probe->sizeForGrid(100, 30));
    EXPECT_EQ(session->hostViewGrid(), std::make_pair(30, 100));
    auto* other = TerminalView::factory()(session, view.get());
    other->show();
    zibtest::drainEvents();
    EXPECT_FALSE(other->hasFocus());
}

} // namespace
