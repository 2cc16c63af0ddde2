// What a view reads from the engine beyond the cells that libvterm's own
// screen layer also has (terminal_screen_test compares those): the damage to
// repaint, the cursor's shape, hyperlinks, faint and concealed text, and the
// bounds on what program output can make the engine keep.

#include "terminal/terminal_engine.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <set>

using namespace zib::terminal;

namespace {

QByteArray numberedLines(int from, int count) {
    QByteArray out;
    for (int i = from; i < from + count; ++i) {
        out += "line " + QByteArray::number(i) + "\r\n";
    }
    return out;
}

const TerminalCell& cellAt(const TerminalEngine& engine, int row, int column) {
    return engine.screen().row(row)[static_cast<std::size_t>(column)];
}

std::string linkAt(const TerminalEngine& engine, int row, int column) {
    const Hyperlink* link = engine.screen().hyperlink(cellAt(engine, row, column));
    return link ? link->uri : std::string();
}

QString scrollbackText(const TerminalScreen& screen, int index) {
    QString text;
    for (const TerminalCell& cell : screen.scrollbackRow(index)) {
        const std::u32string_view chars = screen.text(cell);
        text += chars.empty() ? QStringLiteral(" ") : QString::fromUcs4(chars.data(), chars.size());
    }
    return text.trimmed();
}

// The rows a damage marks, or {-1} for the whole screen.
std::set<int> dirtyRows(const TerminalDamage& damage, int rows) {
    if (damage.isWholeScreen()) {
        return {-1};
    }
    std::set<int> dirty;
    for (int row = 0; row < rows; ++row) {
        if (damage.isRowDirty(row)) {
            dirty.insert(row);
        }
    }
    return dirty;
}

TEST(TerminalEngineView, DamageMarksOnlyWhatChanged) {
    struct Case {
        const char* name;
        QByteArray setup; // leaves the cursor where the output starts
        QByteArray output;
        std::set<int> dirty;
    };
    const Case cases[] = {
        {"text on one row", "\x1b[5;1H", "hello", {4}},
        {"a wide glyph and a combining mark",
         "\x1b[5;1H",
         "\xe6\x97\xa5"
         "e\xcc\x81",
         {4}},
        {"erase in line", "\x1b[5;3H", "\x1b[K", {4}},
        {"insert and delete characters", "\x1b[5;3H", "\x1b[3@\x1b[2P", {4}},
        {"cursor movement marks where it left and where it went", "\x1b[5;3H", "\x1b[10;1H", {4, 9}},
        {"erase below", "\x1b[21;1H", "\x1b[J", {20, 21, 22, 23}},
        {"scroll inside a region", "\x1b[3;8r\x1b[8;1H", "\n", {2, 3, 4, 5, 6, 7}},
        {"a line feed on the last row scrolls everything", "\x1b[24;1H", "\n", {-1}},
        {"clearing the screen", "\x1b[5;1H", "\x1b[2J", {-1}},
        {"entering the alternate screen", "\x1b[5;1H", "\x1b[?1049h", {-1}},
        {"leaving the alternate screen", "\x1b[?1049h\x1b[5;1Hx", "\x1b[?1049l", {-1}},
        {"reverse video", "\x1b[5;1H", "\x1b[?5h", {-1}},
        {"the cursor's shape", "\x1b[5;3H", "\x1b[4 q", {4}},
        {"the cursor's visibility", "\x1b[5;3H", "\x1b[?25l", {4}},
        {"colours alone change nothing", "\x1b[5;3H", "\x1b[1;31;48;5;200m", {}},
    };
    for (const auto& c : cases) {
        TerminalEngine engine;
        engine.write(numberedLines(0, 20) + c.setup);
        engine.takeDamage();
        engine.write(c.output);
        const TerminalDamage damage = engine.takeDamage();
        EXPECT_EQ(dirtyRows(damage, engine.rows()), c.dirty) << c.name;
        EXPECT_TRUE(engine.takeDamage().isEmpty()) << c.name << ": taking it clears it";
    }
}

TEST(TerminalEngineView, DamageCountsTheLinesThatEnteredTheScrollback) {
    TerminalEngine engine;
    engine.write(numberedLines(0, 23));
    engine.takeDamage();
    engine.write(numberedLines(23, 10));
    EXPECT_EQ(engine.takeDamage().scrolledOff(), 10);
    engine.resize(80, 30); // lines come back from the scrollback
    const TerminalDamage resized = engine.takeDamage();
    EXPECT_TRUE(resized.isWholeScreen());
    EXPECT_EQ(engine.screen().scrollbackSize(), 4);
}

TEST(TerminalEngineView, ReportsTheCursorsShapeAndVisibility) {
    using Shape = TerminalEngine::Cursor::Shape;
    struct Case {
        QByteArray output;
        Shape shape;
        bool blinking;
        bool visible;
    };
    const Case cases[] = {
        {"", Shape::block, true, true},
        {"\x1b[2 q", Shape::block, false, true},
        {"\x1b[3 q", Shape::underline, true, true},
        {"\x1b[4 q", Shape::underline, false, true},
        {"\x1b[5 q", Shape::bar, true, true},
        {"\x1b[6 q", Shape::bar, false, true},
        {"\x1b[6 q\x1b[0 q", Shape::block, true, true},
        {"\x1b[?12l", Shape::block, false, true},
        {"\x1b[?25l", Shape::block, true, false},
        {"\x1b[?25l\x1b[?25h", Shape::block, true, true},
        {"\x1b[?25l\x1b"
         "c",
         Shape::block, true, true},
    };
    for (const auto& c : cases) {
        TerminalEngine engine;
        engine.write("\x1b[3;7H" + c.output);
        const TerminalEngine::Cursor cursor = engine.cursor();
        EXPECT_EQ(cursor.shape, c.shape) << c.output.toPercentEncoding().constData();
        EXPECT_EQ(cursor.blinking, c.blinking) << c.output.toPercentEncoding().constData();
        EXPECT_EQ(cursor.visible, c.visible) << c.output.toPercentEncoding().constData();
        const bool reset = c.output.endsWith('c');
        EXPECT_EQ(std::pair(cursor.row, cursor.column), reset ? std::pair(0, 0) : std::pair(2, 6));
    }
}

// Faint and concealed text, which libvterm reads but does not report, as the
// SGR parameters set them; a colour's arguments are not renditions.
TEST(TerminalEngineView, FollowsFaintAndConcealedText) {
    struct Case {
        QByteArray output; // the cell written last is checked
        bool faint;
        bool conceal;
    };
    const Case cases[] = {
        {"\x1b[2mx", true, false},
        {"\x1b[8mx", false, true},
        {"\x1b[1;2;8mx", true, true},
        {"\x1b[2;8m\x1b[22mx", false, true},
        {"\x1b[2;8m\x1b[28mx", true, false},
        {"\x1b[2;8m\x1b[0mx", false, false},
        {"\x1b[2;8m\x1b[mx", false, false},
        {"\x1b[2;8m\x1b[;1mx", false, false},
        {"\x1b[38;5;2mx", false, false},
        {"\x1b[48;5;8mx", false, false},
        {"\x1b[38;2;2;8;2mx", false, false},
        {"\x1b[38:5:2mx", false, false},
        {"\x1b[38:2::2:8:2mx", false, false},
        {"\x1b[4:2;2mx", true, false},
        {"\x1b[38;5;1;2mx", true, false},
        {"\x1b[?2mx", false, false},
        {"\x1b[>8mx", false, false},
        {"\x1b[2m\x1b"
         "7\x1b[22mx",
         false, false},
        {"\x1b[2m\x1b"
         "7\x1b[22m\x1b"
         "8x",
         true, false},
        {"\x1b[8m\x1b[?1049h\x1b[28m\x1b[?1049lx", false, true},
        {"\x1b[8m\x1b[?1048h\x1b[28m\x1b[?1048lx", false, true},
        {"\x1b[2;8m\x1b"
         "cx",
         false, false},
    };
    for (const auto& c : cases) {
        TerminalEngine engine;
        engine.write(c.output);
        const TerminalPen& pen = cellAt(engine, engine.cursorRow(), engine.cursorColumn() - 1).pen;
        EXPECT_EQ(pen.faint, c.faint) << c.output.toPercentEncoding().constData();
        EXPECT_EQ(pen.conceal, c.conceal) << c.output.toPercentEncoding().constData();
    }
}

// Each rendition and link applies from where it stands in the output,
// wherever a chunk ends, down to chunks of one byte; other OSCs (here one that
// starts with 8) still reach libvterm.
TEST(TerminalEngineView, RenditionsAndLinksApplyWhereTheyStandWhereverAChunkEnds) {
    const QByteArray output = "a\x1b[2mb\x1b]8;id=7;https://example.com/\x1b\\c\x1b[22md\x1b]8;;\x07"
                              "e\x1b]80;x\x07\x1b]8;;x:y\x07\x1b[8mf";
    const auto check = [](const TerminalEngine& engine, const std::string& where) {
        ASSERT_EQ(engine.lineText(0), "abcdef") << where;
        const std::string links[] = {"", "", "https://example.com/", "https://example.com/", "", "x:y"};
        for (int column = 0; column < 6; ++column) {
            const TerminalPen& pen = cellAt(engine, 0, column).pen;
            EXPECT_EQ(pen.faint, column >= 1 && column <= 2) << where << ", column " << column;
            EXPECT_EQ(pen.conceal, column == 5) << where << ", column " << column;
            EXPECT_EQ(linkAt(engine, 0, column), links[column]) << where << ", column " << column;
        }
        EXPECT_EQ(engine.screen().hyperlink(cellAt(engine, 0, 2))->id, "7") << where;
    };
    for (qsizetype split = 0; split <= output.size(); ++split) {
        TerminalEngine engine;
        engine.write(output.left(split));
        engine.write(output.mid(split));
        check(engine, "split at " + std::to_string(split));
    }
    TerminalEngine engine;
    for (const char byte : output) {
        engine.write(&byte, 1);
    }
    check(engine, "one byte at a time");
}

TEST(TerminalEngineView, RefusesHyperlinksItCannotKeep) {
    const QByteArray longest(Hyperlink::kMaxUriBytes - 8, 'a');
    struct Case {
        const char* name;
        QByteArray payload; // after OSC 8 ;
        std::string uri;    // empty: the text has no link
    };
    const Case cases[] = {
        {"longest target", ";https://" + longest, "https://" + longest.toStdString()},
        {"target too long", ";https://" + longest + "a", ""},
        {"payload over the scanner's limit",
         "id=" + QByteArray(SequenceScanner::kMaxHyperlinkBytes, 'i') + ";https://x", ""},
        {"control character in the target", ";https://x/\ty", ""},
        {"space in the target", ";https://x/ y", ""},
        {"byte above ASCII in the target", ";https://x/\xc3\xa9", ""},
        {"no separator after the parameters", "https://x", ""},
    };
    for (const auto& c : cases) {
        TerminalEngine engine;
        engine.write("\x1b]8;;https://before/\x07"
                     "a\x1b]8;" +
                     c.payload + "\x1b\\b");
        EXPECT_EQ(linkAt(engine, 0, 0), "https://before/") << c.name;
        EXPECT_EQ(linkAt(engine, 0, 1), c.uri) << c.name << ": a link refused ends the one before";
        EXPECT_EQ(engine.lineText(0), "ab") << c.name;
    }
}

// Cells showing the letter L, with and without a link, on the screen and in
// the scrollback; the distinct links they show.
struct LinkCount {
    std::set<std::string> links;
    int unlinked = 0;
};

LinkCount countLinks(const TerminalScreen& screen) {
    LinkCount count;
    const auto add = [&](std::span<const TerminalCell> row) {
        for (const TerminalCell& cell : row) {
            if (screen.text(cell) != U"L") {
                continue;
            }
            if (const Hyperlink* link = screen.hyperlink(cell)) {
                count.links.insert(link->uri);
            } else {
                ++count.unlinked;
            }
        }
    };
    for (int line = 0; line < screen.scrollbackSize(); ++line) {
        add(screen.scrollbackRow(line));
    }
    for (int row = 0; row < screen.rows(); ++row) {
        add(screen.row(row));
    }
    return count;
}

QByteArray distinctLinks(int from, int count) {
    QByteArray output;
    for (int i = from; i < from + count; ++i) {
        output += "\x1b]8;;https://x/" + QByteArray::number(i) +
                  "\x07"
                  "L\x1b]8;;\x07";
    }
    return output;
}

// More distinct links than the table keeps: the text past the limit gets no
// link. Once no cell shows them any more (erased, or dropped with the
// scrollback), the table has room for as many again.
TEST(TerminalEngineView, KeepsABoundedNumberOfLinksAndDropsThoseNoCellShows) {
    const int limit = static_cast<int>(CellExtras::kMaxLinks);
    TerminalEngine engine(1000);
    engine.write(distinctLinks(0, limit + 100));
    LinkCount count = countLinks(engine.screen());
    EXPECT_EQ(count.links.size(), CellExtras::kMaxLinks);
    EXPECT_EQ(count.unlinked, 100);
    EXPECT_TRUE(count.links.contains("https://x/0"));

    engine.setScrollbackLimit(0);
    engine.write("\x1b[2J\x1b[H");
    engine.setScrollbackLimit(1000);
    engine.write(distinctLinks(limit + 100, limit));
    count = countLinks(engine.screen());
    EXPECT_EQ(count.links.size(), CellExtras::kMaxLinks);
    EXPECT_EQ(count.unlinked, 0);

    // Lines that leave the scrollback let go of their links as well.
    TerminalEngine lines(50);
    for (int i = 0; i < 3 * limit; ++i) {
        lines.write(distinctLinks(i, 1) + "\r\n");
    }
    EXPECT_EQ(countLinks(lines.screen()).unlinked, 0);
}

// Combining clusters live in a bounded table too: past its limit a cell keeps
// only its base character, and the table empties as the cells go.
TEST(TerminalEngineView, KeepsABoundedNumberOfClustersAndDropsThoseNoCellShows) {
    const int limit = static_cast<int>(CellExtras::kMaxClusters);
    // A Latin base letter and one combining mark: 128 x 112 distinct pairs.
    const auto cluster = [](int i) {
        return QString(QChar(0x100 + i % 128)).append(QChar(0x300 + i / 128 % 112));
    };
    const auto clusters = [&](int from, int count) {
        QString text;
        for (int i = from; i < from + count; ++i) {
            text += cluster(i);
        }
        return text.toUtf8();
    };
    // How many cells, screen and scrollback, keep their combining mark.
    const auto combined = [](const TerminalScreen& screen) {
        int count = 0;
        const auto add = [&](std::span<const TerminalCell> row) {
            for (const TerminalCell& cell : row) {
                count += screen.text(cell).size() == 2;
            }
        };
        for (int line = 0; line < screen.scrollbackSize(); ++line) {
            add(screen.scrollbackRow(line));
        }
        for (int row = 0; row < screen.rows(); ++row) {
            add(screen.row(row));
        }
        return count;
    };
    TerminalEngine engine(1000);
    engine.write(clusters(0, limit + 50));
    const TerminalScreen& screen = engine.screen();
    EXPECT_EQ(combined(screen), limit);
    EXPECT_EQ(screen.text(screen.scrollbackRow(0)[0]), cluster(0).toStdU32String());
    const TerminalCell& refused = cellAt(engine, engine.cursorRow(), engine.cursorColumn() - 1);
    EXPECT_EQ(screen.text(refused), cluster(limit + 49).left(1).toStdU32String())
        << "only the base character";

    engine.setScrollbackLimit(0);
    engine.write("\x1b[2J\x1b[H");
    engine.setScrollbackLimit(1000);
    engine.write(clusters(limit + 50, limit));
    EXPECT_EQ(combined(screen), limit);
}

// A program can print without end; the scrollback keeps the newest lines up
// to its limit, and a lower limit drops the oldest.
TEST(TerminalEngineView, TheScrollbackStaysWithinItsLimit) {
    TerminalEngine engine(1000);
    engine.write(numberedLines(0, 50'000));
    const TerminalScreen& screen = engine.screen();
    ASSERT_EQ(screen.scrollbackSize(), 1000);
    EXPECT_EQ(scrollbackText(screen, 0), "line 48977");
    EXPECT_EQ(scrollbackText(screen, 999), "line 49976");
    EXPECT_EQ(engine.lineText(0), "line 49977");

    engine.setScrollbackLimit(10);
    ASSERT_EQ(screen.scrollbackSize(), 10);
    EXPECT_EQ(scrollbackText(screen, 0), "line 49967");
    engine.setScrollbackLimit(1'000'000'000);
    EXPECT_EQ(engine.scrollbackLimit(), TerminalEngine::kMaxScrollbackLines);
    EXPECT_EQ(TerminalEngine(-5).scrollbackLimit(), 0);
    EXPECT_EQ(TerminalEngine().scrollbackLimit(), 10'000);
}

// A phone may ask for a very wide screen: the scrollback then keeps fewer
// lines, so that its cells stay within their budget whatever the width.
TEST(TerminalEngineView, AWideScreensScrollbackStaysWithinTheCellBudget) {
    TerminalEngine engine(TerminalEngine::kMaxScrollbackLines);
    engine.resize(1000, 24);
    engine.write(numberedLines(0, 5'000));
    const TerminalScreen& screen = engine.screen();
    EXPECT_EQ(screen.scrollbackSize(), TerminalScreen::kMaxScrollbackCells / 1000);
    std::size_t cells = 0;
    for (int line = 0; line < screen.scrollbackSize(); ++line) {
        cells += screen.scrollbackRow(line).size();
    }
    EXPECT_LE(cells, static_cast<std::size_t>(TerminalScreen::kMaxScrollbackCells));
    EXPECT_EQ(scrollbackText(screen, screen.scrollbackSize() - 1), "line 4976");
    // The setting stays as it was asked for.
    EXPECT_EQ(engine.scrollbackLimit(), TerminalEngine::kMaxScrollbackLines);
}

TEST(TerminalEngineView, TheAlternateScreenKeepsNoScrollbackAndLeavesTheMainOneIntact) {
    TerminalEngine engine;
    engine.write(numberedLines(0, 30) + "prompt$ ");
    const QString mainScreen = engine.screenText();
    engine.write("\x1b[?1049h");
    EXPECT_TRUE(engine.isAlternateScreenActive());
    EXPECT_EQ(engine.screen().scrollbackSize(), 0);
    engine.write(numberedLines(100, 50));
    EXPECT_EQ(engine.screen().scrollbackSize(), 0);
    engine.write("\x1b[?1049l");
    EXPECT_FALSE(engine.isAlternateScreenActive());
    EXPECT_EQ(engine.screenText(), mainScreen);
    EXPECT_EQ(engine.screen().scrollbackSize(), 7);
    EXPECT_EQ(std::pair(engine.cursorRow(), engine.cursorColumn()), std::pair(23, 8));
}

// A window made smaller while a full-screen program runs keeps the main
// screen's lowest rows, where the shell's prompt and the saved cursor are.
TEST(TerminalEngineView, ResizingInTheAlternateScreenKeepsTheMainScreensPrompt) {
    TerminalEngine engine;
    engine.write(numberedLines(0, 30) + "prompt$ \x1b[?1049h");
    engine.resize(80, 10);
    engine.write("\x1b[?1049l");
    EXPECT_EQ(engine.lineText(9), "prompt$");
    EXPECT_EQ(engine.lineText(8), "line 29");
    EXPECT_EQ(engine.cursorRow(), 9);
    EXPECT_EQ(scrollbackText(engine.screen(), engine.screen().scrollbackSize() - 1), "line 20");
}

TEST(TerminalEngineView, AFullResetReturnsToAnEmptyMainScreen) {
    TerminalEngine engine;
    engine.write(numberedLines(0, 5) + "\x1b[?1049halternate\x1b]8;;https://x/\x07");
    engine.write("\x1b"
                 "c");
    EXPECT_FALSE(engine.isAlternateScreenActive());
    EXPECT_EQ(engine.screenText().trimmed(), "");
    engine.write("after");
    EXPECT_EQ(engine.lineText(0), "after");
    EXPECT_EQ(linkAt(engine, 0, 0), "") << "the link ended";
    engine.write("\x1b[?1049h\x1b[?1049l");
    EXPECT_EQ(engine.lineText(0), "after");
}

} // namespace
