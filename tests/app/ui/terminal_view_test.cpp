// The terminal view on an engine of its own (no pseudo-terminal): what it
// paints, read back from its rendered image; the bytes its keys, paste,
// mouse and wheel send; selection and links; what it repaints. Offscreen
// platform.

#include "app/ui/terminal_palette.h"
#include "app/ui/terminal_view.h"
#include "terminal/terminal_engine.h"
#include "tests/app/ui/terminal_view_probe.h"
#include "tests/support/async_test.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using zib::TerminalPalette;
using zib::TerminalView;
using zib::terminal::TerminalEngine;
using zibtest::TerminalViewProbe;

// Held with C to copy and V to paste, since Control alone with a letter goes to the program as a
// control byte.
constexpr auto kControlShift = Qt::ControlModifier | Qt::ShiftModifier;

// Ties a view straight to an engine, with no program behind it. Tests feed output in through
// write(), act on the view through the probe, and read what a program would have received from
// sent. Nothing echoes those bytes back, so typing or pasting leaves the screen unchanged unless
// the test writes something itself.
class TerminalViewTest : public ::testing::Test {
protected:
    TerminalViewTest()
        : probe(view) {
        // Bytes are appended, not replaced, so an action that sends several pieces, such as a
        // click's press and release, can be compared as one string.
        engine.setCallbacks({.bytesToSend = [this](const QByteArray& bytes) { sent += bytes; },
                             .titleChanged = {},
                             .directoryChanged = {},
                             .gridResized = {}});
        // Links the view opens end up in this list in order, so a test can check both which were
        // opened and that no others were.
        view.setUrlOpener([this](const QUrl& url) { opened << url; });
        // Cell positions in the tests rely on this grid: row 23 is the last one, and a full row is
        // 80 cells wide. The call also gives the view the focus, which the solid cursor shapes
        // need.
        probe.showWithGrid(80, 24);
    }

    // Both steps are needed: the engine takes in the bytes, and screenChanged() tells the view to
    // look at the result. None of the callbacks set above reports a changed screen.
    void write(const QByteArray& bytes) {
        engine.write(bytes);
        view.screenChanged();
    }
    // Empties the record as it reads it, so the next check sees just the bytes of later actions.
    QByteArray takeSent() { return std::exchange(sent, {}); }

    // The order of these three members matters: view is constructed from engine and probe from
    // view. Destruction runs in reverse, so neither outlives what it was built on.
    TerminalEngine engine;
    TerminalView view{engine};
    TerminalViewProbe probe;
    QByteArray sent;
    QList<QUrl> opened;
};

// ---- Painting ----

TEST_F(TerminalViewTest, PaintsEachCellInItsPensColours) {
    // sgr holds the bare parameters; the loop below adds the escape introducer and the final m.
    struct Case {
        const char* sgr;
        QColor foreground;
        QColor background;
    };
    const QColor fg = TerminalPalette::defaultForeground;
    const QColor bg = TerminalPalette::defaultBackground;
    // Expected values for indexes from 16 up follow the xterm palette. Index 110 is 16 + 2*36 +
    // 3*6 + 4, so its levels 2, 3, 4 give 55 + 40 * level: 135, 175, 215. Index 240 is on the grey
    // ramp: 8 + 10 * (240 - 232) = 88. The case "7" swaps the default colours, and "1;34" expects
    // plain colour 4, so bold must not switch to a brighter one.
    const Case cases[] = {
        {"31", TerminalPalette::indexed(1), bg},
        {"91", QColor(0xFF, 0x45, 0x3A), bg},
        {"42", fg, TerminalPalette::indexed(2)},
        {"38;5;196", QColor(255, 0, 0), bg},
        {"48;5;240", fg, QColor(88, 88, 88)},
        {"38;5;110", QColor(135, 175, 215), bg},
        {"38;2;10;200;30", QColor(10, 200, 30), bg},
        {"38;2;1;2;3;48;2;250;240;230", QColor(1, 2, 3), QColor(250, 240, 230)},
        {"7", bg, fg},
        {"1;34", TerminalPalette::indexed(4), bg},
    };
    // Case i lands on row i, which lets one image serve them all. The reset before the line break
    // keeps one case's pen out of the next.
    for (int i = 0; i < int(std::size(cases)); ++i) {
        write(QByteArray("\x1b[") + cases[i].sgr + "m\xe2\x96\x88H\x1b[0m\r\n"); // a full block and a letter
    }
    const QImage image = probe.image();
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.sgr);
        // The full block has no antialiased edge at its centre, so it shows the exact foreground.
        // The letter is checked by its strongest pixel, and the corner of its cell, clear of the
        // strokes, shows the background.
        EXPECT_TRUE(zibtest::near(probe.cellCentre(image, i, 0), c.foreground));
        EXPECT_TRUE(zibtest::near(probe.ink(image, i, 1, c.background), c.foreground));
        EXPECT_TRUE(zibtest::near(probe.cellCorner(image, i, 1), c.background));
    }
}

TEST_F(TerminalViewTest, FaintConcealedAndReverseVideoTextChangeItsColours) {
    // The faint H is in column 0, the concealed one in column 2 and the underlined one in column
    // 4.
    write("\x1b[2;31mH\x1b[0m \x1b[8mH\x1b[0m \x1b[4mH\x1b[0m");
    QImage image = probe.image();
    const QColor faint = probe.ink(image, 0, 0, Qt::black);
    // Faint has to be clearly darker than the normal red, under three quarters of it, yet still
    // visible.
    EXPECT_LT(faint.red(), TerminalPalette::indexed(1).red() * 3 / 4);
    EXPECT_GT(faint.red(), 0);
    EXPECT_TRUE(zibtest::isBlank(image, view.cellRect(0, 2), Qt::black)); // concealed
    // An H has no part below the baseline, so ink in this strip can come from the underline alone.
    EXPECT_FALSE(zibtest::isBlank(image,
                                  view.cellRect(0, 4).adjusted(0, view.terminalFont().ascent() + 1, 0, 0),
                                  Qt::black)); // an underline below the baseline
    write("\x1b[?5h");                         // the whole screen in reverse video
    image = probe.image();
    // Nothing was written to this cell, so it shows that empty cells are reversed as well as text.
    EXPECT_TRUE(zibtest::near(probe.cellCorner(image, 5, 5), TerminalPalette::defaultForeground));
    EXPECT_TRUE(zibtest::near(image.pixelColor(1, 1), TerminalPalette::defaultForeground)); // the margin too
}

TEST_F(TerminalViewTest, DrawsWideGlyphsOverTwoCellsAndEmojiInColour) {
    // Expected columns: the CJK glyph 0 and 1, a bar 2, the emoji 3 and 4, a bar 5, the accented e
    // 6, a bar 7. A character given the wrong width would shift the bars after it, which is why
    // they are checked too.
    write("\xe6\xbc\xa2|\xf0\x9f\x98\x80|e\xcc\x81|");
    // Checked before painting, so that a failure in the engine's text is not mistaken for one in
    // drawing. The second half of a wide character adds nothing to the line's text.
    ASSERT_EQ(engine.lineText(0), QString::fromUtf8("\xe6\xbc\xa2|\xf0\x9f\x98\x80|e\xcc\x81|"));
    const QImage image = probe.image();
    const QColor black(Qt::black);
    // The CJK glyph is centred on its two cells: ink in both halves.
    EXPECT_FALSE(zibtest::isBlank(image, view.cellRect(0, 0), black));
    EXPECT_FALSE(zibtest::isBlank(image, view.cellRect(0, 1), black));
    EXPECT_TRUE(zibtest::near(probe.ink(image, 0, 2, black), TerminalPalette::defaultForeground)); // '|'
    // The emoji takes columns 3 and 4 and has colours of its own (the face is yellow).
    EXPECT_TRUE(zibtest::hasPixel(image, view.cellRect(0, 3, 2), [](const QColor& c) {
        // A glyph drawn in a shade of grey cannot pass: its red and blue would be equal, and here
        // red must be above 180 while blue is below 90.
        return c.red() > 180 && c.green() > 120 && c.blue() < 90;
    }));
    EXPECT_TRUE(zibtest::near(probe.ink(image, 0, 5, black), TerminalPalette::defaultForeground));
    // e with a combining acute accent stays in one cell, the accent above the letter.
    EXPECT_FALSE(zibtest::isBlank(
        image, view.cellRect(0, 6).adjusted(0, 0, 0, -view.cellRect(0, 6).height() / 2), black));
    EXPECT_TRUE(zibtest::near(probe.ink(image, 0, 7, black), TerminalPalette::defaultForeground));
}

TEST_F(TerminalViewTest, DrawsTheCursorInItsShapeAndHidesItWhenAsked) {
    struct Case {
        const char* setup;
        // Pixels of the cursor's cell (relative to its rectangle) and whether
        // each has the cursor's colour.
        std::vector<std::pair<QPoint, bool>> pixels;
        // Left out by the cases that keep the focus; the hollow cursor's case sets it to false.
        bool focused = true;
    };
    // The cursor stays in this first cell throughout, as the sequences written below change its
    // shape and visibility but do not move it.
    const QRect cell = view.cellRect(0, 0);
    const QPoint centre = cell.center() - cell.topLeft();
    const QPoint bottomCentre(centre.x(), cell.height() - 1);
    const QPoint middleLeft(0, centre.y());
    // Each shape is told apart by a few pixels: the centre is filled just for a block, the bottom
    // edge also for an underline, the left edge for a bar. The hollow block has its corner
    // coloured but its centre empty.
    const Case cases[] = {
        {"\x1b[2 q", {{centre, true}, {bottomCentre, true}}},                       // steady block
        {"\x1b[4 q", {{centre, false}, {bottomCentre, true}, {middleLeft, false}}}, // underline
        {"\x1b[6 q", {{centre, false}, {middleLeft, true}}},                        // bar
        {"\x1b[2 q\x1b[?25l", {{centre, false}, {bottomCentre, false}}},            // hidden
        {"\x1b[2 q", {{centre, false}, {QPoint(0, 0), true}}, false},               // no focus: hollow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QByteArray(c.setup).toPercentEncoding().constData());
        // Shows the cursor again before each setup. Without this the hidden case would leave it
        // off for the unfocused case that follows.
        write(QByteArray("\x1b[?25h") + c.setup);
        if (c.focused) {
            view.setFocus();
        } else {
            view.clearFocus();
        }
        const QImage image = probe.image();
        for (const auto& [pixel, isCursor] : c.pixels) {
            EXPECT_EQ(zibtest::near(image.pixelColor(cell.topLeft() + pixel), TerminalPalette::cursor),
                      isCursor)
                << pixel.x() << "," << pixel.y();
        }
    }
}

TEST_F(TerminalViewTest, RepaintsOnlyTheRowsOutputChanged) {
    // Moves the cursor to the sixth row, index 5, before recording starts. Otherwise the text
    // would also move the cursor off another row, and that row would need repainting too.
    write("\x1b[6;1H");
    // Lets the repaints for the window's showing and the cursor's move finish, so they are not
    // recorded as part of the output's.
    probe.settle();
    probe.recordPaints();
    write("abc");
    ASSERT_TRUE(zibtest::waitUntil([&] { return !probe.painted().isEmpty(); }));
    // Three cells changed, but the unit of repainting is the whole row: all 80 cells, without the
    // margins.
    EXPECT_EQ(probe.painted(), QRegion(view.cellRect(5, 0, 80)));
}

// However fast output comes, the view repaints at most once per frame.
TEST_F(TerminalViewTest, RepaintsAtMostOncePerFrameUnderContinuousOutput) {
    write("\x1b[2 q"); // a steady cursor: only output repaints
    probe.settle();
    probe.recordPaints();
    QElapsedTimer elapsed;
    elapsed.start();
    // Writes from the event loop about every millisecond, so that the view's own frame timing and
    // painting run in between, as with a busy program.
    QTimer output;
    int lines = 0;
    QObject::connect(&output, &QTimer::timeout, [&] {
        write("line\r\n");
        ++lines;
    });
    output.start(1);
    ASSERT_TRUE(zibtest::waitUntil([&] { return lines >= 200; }));
    output.stop();
    // Whole intervals elapsed, plus 2 for the part the integer division drops and for a frame at
    // the edge of the measurement. With an interval of 10 ms, for example, 205 ms would allow 20 +
    // 2 = 22 paints, far fewer than the 200 lines written.
    const auto frames = elapsed.elapsed() / zib::TerminalFrameClock::kMaxInterval.count() + 2;
    EXPECT_LE(probe.paintCount(), frames);
    // Without this a view that painted nothing at all would pass the limit above.
    EXPECT_GT(probe.paintCount(), 0);
}

TEST_F(TerminalViewTest, TellsTheEngineItsGridWheneverItsSizeChanges) {
    const QSize grid = probe.sizeForGrid(100, 30);
    // One pixel short of another column and another row, so the leftover space must be rounded
    // down to 100 x 30.
    view.resize(grid + QSize(view.terminalFont().cellWidth() - 1, view.terminalFont().cellHeight() - 1));
    EXPECT_EQ(engine.columns(), 100);
    EXPECT_EQ(engine.rows(), 30);
    view.resize(10, 10); // smaller than a cell: one cell
    EXPECT_EQ(engine.columns(), 1);
    EXPECT_EQ(engine.rows(), 1);
}

// ---- Keyboard ----

TEST_F(TerminalViewTest, SendsKeysAsTheProgramsKeyboardModesAsk) {
    // modes is written to the engine before the key, text is what the key event carries, and sent
    // is the exact reply expected, empty where the key must send nothing.
    struct Case {
        const char* modes;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        QByteArray sent;
    };
    const auto none = Qt::NoModifier;
    const auto keypad = Qt::KeypadModifier;
    // In sequences with modifiers the number is 1 plus 1 for Shift or 4 for Control: Control+Up
    // has 5, Shift+Right has 2. Backspace sends 7f although its event carries 08, so text is not
    // simply passed on. Control+Space sends one zero byte, spelled QByteArray(1, '\0') because a
    // plain "\0" literal would give an empty array.
    const Case cases[] = {
        {"", Qt::Key_Up, none, "", "\x1b[A"},
        {"", Qt::Key_Down, none, "", "\x1b[B"},
        {"", Qt::Key_Right, none, "", "\x1b[C"},
        {"", Qt::Key_Left, none, "", "\x1b[D"},
        {"\x1b[?1h", Qt::Key_Up, none, "", "\x1bOA"},
        {"\x1b[?1h", Qt::Key_Left, none, "", "\x1bOD"},
        {"", Qt::Key_Up, Qt::ControlModifier, "", "\x1b[1;5A"},
        {"", Qt::Key_Right, Qt::ShiftModifier, "", "\x1b[1;2C"},
        {"", Qt::Key_Home, none, "", "\x1b[H"},
        {"", Qt::Key_End, none, "", "\x1b[F"},
        {"\x1b[?1h", Qt::Key_Home, none, "", "\x1bOH"},
        {"", Qt::Key_PageUp, none, "", "\x1b[5~"},
        {"", Qt::Key_PageDown, none, "", "\x1b[6~"},
        {"", Qt::Key_Insert, none, "", "\x1b[2~"},
        {"", Qt::Key_Delete, none, "", "\x1b[3~"},
        {"", Qt::Key_F1, none, "", "\x1bOP"},
        {"", Qt::Key_F2, none, "", "\x1bOQ"},
        {"", Qt::Key_F3, none, "", "\x1bOR"},
        {"", Qt::Key_F4, none, "", "\x1bOS"},
        {"", Qt::Key_F5, none, "", "\x1b[15~"},
        {"", Qt::Key_F6, none, "", "\x1b[17~"},
        {"", Qt::Key_F7, none, "", "\x1b[18~"},
        {"", Qt::Key_F8, none, "", "\x1b[19~"},
        {"", Qt::Key_F9, none, "", "\x1b[20~"},
        {"", Qt::Key_F10, none, "", "\x1b[21~"},
        {"", Qt::Key_F11, none, "", "\x1b[23~"},
        {"", Qt::Key_F12, none, "", "\x1b[24~"},
        {"", Qt::Key_Return, none, "\r", "\r"},
        {"", Qt::Key_Tab, none, "\t", "\t"},
        {"", Qt::Key_Backtab, Qt::ShiftModifier, "", "\x1b[Z"},
        {"", Qt::Key_Backspace, none, "\b", "\x7f"},
        {"", Qt::Key_Escape, none, "\x1b", "\x1b"},
        {"", Qt::Key_X, Qt::AltModifier, "x", "\x1bx"},
        {"", Qt::Key_X, Qt::AltModifier | Qt::ShiftModifier, "X", "\x1bX"},
        {"", Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
        {"", Qt::Key_D, Qt::ControlModifier, "\x04", "\x04"},
        {"", Qt::Key_BracketLeft, Qt::ControlModifier, "\x1b", "\x1b"},
        {"", Qt::Key_Space, Qt::ControlModifier, "", QByteArray(1, '\0')},
        {"", Qt::Key_5, keypad, "5", "5"},
        {"", Qt::Key_Plus, keypad, "+", "+"},
        {"", Qt::Key_Enter, keypad, "\r", "\r"},
        {"\x1b=", Qt::Key_5, keypad, "5", "\x1bOu"},
        {"\x1b=", Qt::Key_Plus, keypad, "+", "\x1bOk"},
        {"\x1b=", Qt::Key_Enter, keypad, "\r", "\x1bOM"},
        {"", Qt::Key_A, none, "a", "a"},
        {"", Qt::Key_unknown, none, QString::fromUtf8("\xc3\xa9"), "\xc3\xa9"},
        {"", Qt::Key_Shift, Qt::ShiftModifier, "", ""},
        {"", Qt::Key_X, Qt::MetaModifier, "x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString() + " after " +
                     QByteArray(c.modes).toPercentEncoding().toStdString());
        // The cases share one engine and its modes last, so a case that turned on application keys
        // would change the replies expected by the next.
        engine.write("\x1b[?1l\x1b>"); // normal cursor and keypad keys
        engine.write(c.modes);
        // Built by hand so that key, modifiers and text are exactly those of the table, including
        // pairs such as an unknown key with the text é.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.text);
        QCoreApplication::sendEvent(&view, &press);
        EXPECT_EQ(takeSent(), c.sent);
    }
}

// Every key belongs to the program except the window's own shortcuts.
TEST_F(TerminalViewTest, KeepsKeysFromShortcutsExceptTheWindows) {
    // Qt sends a ShortcutOverride before it tries shortcuts; a widget that accepts it gets the key
    // as an ordinary press instead. The result is therefore true for keys the view claims for the
    // program.
    const auto overrides = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::ShortcutOverride, key, modifiers);
        // Key events start out accepted, so without this a view that ignored the event would seem
        // to claim every key.
        event.ignore();
        QCoreApplication::sendEvent(&view, &event);
        return event.isAccepted();
    };
    EXPECT_TRUE(overrides(Qt::Key_C, Qt::ControlModifier));
    EXPECT_TRUE(overrides(Qt::Key_W, Qt::ControlModifier));
    EXPECT_TRUE(overrides(Qt::Key_C, kControlShift));
    EXPECT_FALSE(overrides(Qt::Key_T, kControlShift));
    EXPECT_FALSE(overrides(Qt::Key_Comma, Qt::ControlModifier));
    // Once disabled, the view lets go even of Control+C, which it claimed above.
    view.setEnabled(false);
    EXPECT_FALSE(overrides(Qt::Key_C, Qt::ControlModifier));
}

TEST_F(TerminalViewTest, SendsComposedTextAndShowsItWhileComposing) {
    // Preedit text without a commit string: the input method is still composing, so the program
    // must not get anything yet.
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(&view, &composing);
    EXPECT_TRUE(sent.isEmpty());
    // The composed text stands where the cursor was, which gives way to it.
    EXPECT_FALSE(zibtest::isBlank(probe.image(), view.cellRect(0, 1), Qt::black));
    EXPECT_FALSE(zibtest::near(probe.cellCentre(probe.image(), 0, 0), TerminalPalette::cursor));
    // An empty preedit with a commit string ends the composition. The two committed characters go
    // out as their six UTF-8 bytes.
    QInputMethodEvent committed;
    committed.setCommitString(QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac"));
    QCoreApplication::sendEvent(&view, &committed);
    EXPECT_EQ(takeSent(), "\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_TRUE(view.inputMethodQuery(Qt::ImEnabled).toBool());
    // The cursor is still in the first cell because nothing echoes the committed text to the
    // engine.
    EXPECT_EQ(view.inputMethodQuery(Qt::ImCursorRectangle).toRect(), view.cellRect(0, 0));
}

TEST_F(TerminalViewTest, HidesThePointerWhileTypingUntilItMoves) {
    EXPECT_EQ(view.cursor().shape(), Qt::IBeamCursor);
    QTest::keyClick(&view, Qt::Key_A);
    EXPECT_EQ(view.cursor().shape(), Qt::BlankCursor);
    // Moving with no button pressed is enough to bring the pointer back.
    probe.mouse(QEvent::MouseMove, view.cellRect(3, 3).center(), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(view.cursor().shape(), Qt::IBeamCursor);
}

// ---- Selection and clipboard ----

TEST_F(TerminalViewTest, SelectsByWordAndByLineAndCopies) {
    // In the first row the long word covers columns 6 to 25 and foo columns 28 to 30. Hyphens,
    // dots and slashes belong to a word, so paths and host names are taken whole, while
    // parentheses end it.
    write("hello world-wide.example/x (foo) bar\r\nsecond line here   \r\n");
    probe.doubleClick(view.cellRect(0, 8).center());
    QTest::keyClick(&view, Qt::Key_C, kControlShift);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "world-wide.example/x");
    probe.doubleClick(view.cellRect(0, 29).center());
    EXPECT_EQ(view.selectedText(), "foo");
    // A line is copied without its trailing blanks: the three spaces written after "here" are
    // missing from the expected text.
    probe.tripleClick(view.cellRect(1, 3).center());
    QTest::keyClick(&view, Qt::Key_C, kControlShift);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "second line here");
    EXPECT_TRUE(takeSent().isEmpty()); // copying sends nothing to the program
}

TEST_F(TerminalViewTest, SelectsCellsByDraggingAndWordsAndLinesAcrossLines) {
    write("hello world\r\nsecond line\r\n\xe6\xbc\xa2\xe5\xad\x97 wide");
    // From column 6 of the first row to column 5 of the second, with both end cells included. The
    // selection runs on through the end of the first line, and the lines are joined by a newline.
    probe.drag(view.cellRect(0, 6).center(), view.cellRect(1, 5).center());
    EXPECT_EQ(view.selectedText(), "world\nsecond");
    // A drag that starts on the second half of a wide glyph takes all of it.
    probe.drag(view.cellRect(2, 1).center(), view.cellRect(2, 2).center());
    // The drag ended on the first half of the second glyph, and that glyph is taken whole as well.
    EXPECT_EQ(view.selectedText(), QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97"));
    // A plain click selects nothing.
    probe.click(view.cellRect(0, 1).center());
    EXPECT_EQ(view.selectedText(), "");
}

TEST_F(TerminalViewTest, ASelectionStaysOnItsTextWhileOutputScrollsIt) {
    // Puts the text on the last row, so that each line break written later scrolls it.
    write("\x1b[24;1Hkeep me here");
    probe.doubleClick(view.cellRect(23, 1).center());
    ASSERT_EQ(view.selectedText(), "keep");
    // Two line breaks at the bottom move the text from row 23 up to row 21. A selection tied to
    // its old row would now read the start of "and more".
    write("\r\nmore\r\nand more");
    EXPECT_EQ(view.selectedText(), "keep");
}

TEST_F(TerminalViewTest, PastesFromTheClipboardMarkedWhenTheProgramAsks) {
    // The line break is sent as a carriage return, as the Return key would send it, in both the
    // plain and the marked paste.
    QGuiApplication::clipboard()->setText(QStringLiteral("echo one\necho two"));
    QTest::keyClick(&view, Qt::Key_V, kControlShift);
    EXPECT_EQ(takeSent(), "echo one\recho two");
    write("\x1b[?2004h");
    QTest::keyClick(&view, Qt::Key_V, kControlShift);
    EXPECT_EQ(takeSent(), "\x1b[200~echo one\recho two\x1b[201~");
}

// ---- Mouse and wheel ----

TEST_F(TerminalViewTest, ReportsTheMouseToAProgramThatAsksAndSelectsWithShift) {
    probe.click(view.cellRect(2, 4).center());
    EXPECT_TRUE(takeSent().isEmpty());
    // Mode 1000 asks for presses and releases, mode 1006 for the form with decimal numbers ending
    // in M for a press and m for a release.
    write("\x1b[?1000h\x1b[?1006h");
    probe.click(view.cellRect(2, 4).center());
    // Positions in reports count from 1 with the column first, so row 2, column 4 becomes 5;3. The
    // leading 0 is the left button.
    EXPECT_EQ(takeSent(), "\x1b[<0;5;3M\x1b[<0;5;3m");
    probe.mouse(QEvent::MouseButtonPress, view.cellRect(0, 0).center(), Qt::RightButton, Qt::RightButton,
                Qt::ControlModifier);
    // 18 is 2 for the right button plus 16 for Control.
    EXPECT_EQ(takeSent(), "\x1b[<18;1;1M");
    write("\x1b[2;1Hselect me");
    // Reporting is still on here: Shift keeps the mouse for the view, which selects instead of
    // sending reports.
    probe.drag(view.cellRect(1, 0).center(), view.cellRect(1, 5).center(), Qt::ShiftModifier);
    EXPECT_TRUE(takeSent().isEmpty());
    EXPECT_EQ(view.selectedText(), "select");
}

TEST_F(TerminalViewTest, WheelScrollsTheScrollbackAndTypingReturnsToTheBottom) {
    for (int i = 0; i < 40; ++i) {
        write("line " + QByteArray::number(i) + "\r\n");
    }
    probe.wheel(view.cellRect(5, 5).center(), 1);
    EXPECT_EQ(view.scrollOffset(), TerminalView::kWheelLines);
    probe.tripleClick(view.cellRect(0, 0).center());
    EXPECT_EQ(view.selectedText(), "line 14");
    write("line 40\r\n"); // output keeps the scrolled-back view on its lines
    probe.settle();
    EXPECT_EQ(view.scrollOffset(), TerminalView::kWheelLines + 1);
    EXPECT_EQ(view.selectedText(), "line 14");
    // Far more notches than there are lines: the offset stops at the oldest line. The next notch
    // down counts from there, not from the excess.
    probe.wheel(view.cellRect(5, 5).center(), 100);
    EXPECT_EQ(view.scrollOffset(), engine.screen().scrollbackSize());
    probe.wheel(view.cellRect(5, 5).center(), -1);
    EXPECT_EQ(view.scrollOffset(), engine.screen().scrollbackSize() - TerminalView::kWheelLines);
    EXPECT_TRUE(takeSent().isEmpty());
    QTest::keyClick(&view, Qt::Key_A);
    EXPECT_EQ(view.scrollOffset(), 0);
}

TEST_F(TerminalViewTest, WheelInTheAlternateScreenSendsArrowsOrWheelReports) {
    // The alternate screen is scrolled by its program, so without mouse reporting a notch is
    // turned into three arrow keys.
    write("\x1b[?1049h");
    probe.wheel(view.cellRect(2, 4).center(), 1);
    EXPECT_EQ(takeSent(), "\x1b[A\x1b[A\x1b[A");
    // With application cursor keys on, the arrows the wheel sends change form just as typed ones
    // do.
    write("\x1b[?1h");
    probe.wheel(view.cellRect(2, 4).center(), -1);
    EXPECT_EQ(takeSent(), "\x1bOB\x1bOB\x1bOB");
    // A program that asks for the mouse gets reports instead of arrows: one for each notch, 64 for
    // up and 65 for down, at the pointer's cell.
    write("\x1b[?1000h\x1b[?1006h");
    probe.wheel(view.cellRect(2, 4).center(), 1);
    probe.wheel(view.cellRect(2, 4).center(), -1);
    EXPECT_EQ(takeSent(), "\x1b[<64;5;3M\x1b[<65;5;3M");
    EXPECT_EQ(view.scrollOffset(), 0);
}

// ---- Links ----

TEST_F(TerminalViewTest, OpensLinksOnControlClickOnlyWhereAProgramMayPointTo) {
    // Row 0 holds a written address from column 4 on, row 1 a label whose target is not in its
    // text, and row 2 two hyperlinks with other schemes, "local" at columns 0 to 4 and "script" at
    // 6 to 11.
    write("see https://example.com/docs?q=1 now\r\n");
    write("\x1b]8;;https://example.org/target\x1b\\label\x1b]8;;\x1b\\\r\n");
    write("\x1b]8;;file:///etc/passwd\x1b\\local\x1b]8;;\x1b\\ "
          "\x1b]8;;javascript:alert(1)\x1b\\script\x1b]8;;\x1b\\\r\n");
    probe.click(view.cellRect(0, 10).center());
    EXPECT_TRUE(opened.isEmpty()); // without Control, a click selects
    probe.click(view.cellRect(0, 10).center(), Qt::ControlModifier);
    probe.click(view.cellRect(1, 2).center(), Qt::ControlModifier);
    probe.click(view.cellRect(2, 2).center(), Qt::ControlModifier);
    probe.click(view.cellRect(2, 8).center(), Qt::ControlModifier);
    // Comparing the whole list also shows that the last two clicks opened nothing, and that the
    // label opened its target.
    EXPECT_EQ(opened,
              (QList<QUrl>{QUrl("https://example.com/docs?q=1"), QUrl("https://example.org/target")}));
}

TEST_F(TerminalViewTest, PointsAtALinkWhileControlIsHeldOverIt) {
    write("go to http://example.com/x\r\n");
    probe.mouse(QEvent::MouseMove, view.cellRect(0, 10).center(), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(view.cursor().shape(), Qt::IBeamCursor);
    // The pointer does not move here: the key press alone must make the view look again at the
    // cell last pointed at.
    QTest::keyPress(&view, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);
    // The link is underlined while pointed at.
    const QRect below = view.cellRect(0, 10).adjusted(0, view.terminalFont().ascent() + 1, 0, 0);
    EXPECT_FALSE(zibtest::isBlank(probe.image(), below, Qt::black));
    QTest::keyRelease(&view, Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(view.cursor().shape(), Qt::IBeamCursor);
    // Column 10 is the colon after "http", which has nothing below the baseline, so this strip is
    // blank as soon as the underline is gone.
    EXPECT_TRUE(zibtest::isBlank(probe.image(), below, Qt::black));
}

// ---- The screen's view ----

TEST_F(TerminalViewTest, ADisabledViewTakesNoInputButKeepsPainting) {
    view.setEnabled(false);
    QTest::keyClick(&view, Qt::Key_A);
    probe.click(view.cellRect(0, 0).center());
    EXPECT_TRUE(sent.isEmpty());
    // Disabling stops input, not output: the program's text must still reach the screen. The full
    // block gives its pure colour at the cell's centre.
    write("\x1b[31m\xe2\x96\x88");
    EXPECT_TRUE(zibtest::near(probe.cellCentre(probe.image(), 0, 0), TerminalPalette::indexed(1)));
}

} // namespace
