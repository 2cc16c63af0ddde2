// The engine keeps its own screens on libvterm's state layer. libvterm's own
// screen layer, with its alternate screen on and a scrollback fed by its
// push and pop callbacks, is the reference: after every step both must show
// the same cells (characters, widths, styles, colours) in every row, the same
// cursor and the same scrollback lines.

#include "terminal/terminal_engine.h"
#include "terminal/terminal_screen.h"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <vterm.h>

using namespace zib::terminal;

namespace {

// Both sides get the same limit, the engine through its constructor and the reference by trimming
// its deque. On a 24-row screen the 100-line case pushes 77 lines off the top, so dropping the
// oldest lines is compared too.
constexpr int kScrollback = 40;

// What the two screens are compared on. Erased cells compare by their
// colours only (libvterm gives them its whole pen, the engine only the
// colours), covered cells not at all (libvterm leaves them the pen they had).
struct CellView {
    // The kind decides which of the fields below count in a comparison. The style fields and the
    // text are filled in for glyphs only and keep their defaults otherwise.
    enum class Kind { glyph, erased, covered };
    Kind kind = Kind::erased;
    std::u32string text;
    int width = 1;
    bool bold = false, italic = false, blink = false, reverse = false, strike = false;
    int underline = 0;
    TerminalColor foreground;
    TerminalColor background;

    // Kinds have to match before anything else is looked at, so a covered cell against an erased
    // one is a difference even when their colours agree.
    bool operator==(const CellView& other) const {
        if (kind != other.kind) {
            return false;
        }
        switch (kind) {
        case Kind::covered:
            return true;
        case Kind::erased:
            return foreground == other.foreground && background == other.background;
        case Kind::glyph:
            break;
        }
        // Both lists must name the same fields in the same order. A field added to the struct but
        // not here would never make a test fail.
        return std::tie(text, width, bold, italic, blink, reverse, strike, underline, foreground,
                        background) == std::tie(other.text, other.width, other.bold, other.italic,
                                                other.blink, other.reverse, other.strike, other.underline,
                                                other.foreground, other.background);
    }
};

// Used for failure messages only. The switch has no default branch, so the last return serves a
// value outside the three enumerators.
std::string describe(const TerminalColor& color) {
    switch (color.kind()) {
    case TerminalColor::Kind::defaultColor:
        return "default";
    case TerminalColor::Kind::palette:
        return "palette " + std::to_string(color.index());
    case TerminalColor::Kind::rgb:
        return "rgb " + std::to_string(color.red()) + "," + std::to_string(color.green()) + "," +
               std::to_string(color.blue());
    }
    return {};
}

// Prints what the comparison looks at: covered cells show no colours because theirs are ignored,
// and erased ones show colours but no styles.
std::string describe(const CellView& cell) {
    if (cell.kind == CellView::Kind::covered) {
        return "covered";
    }
    std::string text =
        cell.kind == CellView::Kind::erased
            ? "erased"
            : "\"" + QString::fromUcs4(cell.text.data(), cell.text.size()).toStdString() + "\"";
    if (cell.kind == CellView::Kind::glyph) {
        text += " width " + std::to_string(cell.width) + (cell.bold ? " bold" : "") +
                (cell.italic ? " italic" : "") + (cell.blink ? " blink" : "") +
                (cell.reverse ? " reverse" : "") + (cell.strike ? " strike" : "") + " underline " +
                std::to_string(cell.underline);
    }
    return text + " fg " + describe(cell.foreground) + " bg " + describe(cell.background);
}

// The flag for "default" differs between foreground and background in libvterm, hence the second
// parameter. It is tested first because a default colour also carries an ordinary colour value,
// and would otherwise come out as that value and never match the engine's default.
TerminalColor colorOf(const VTermColor& color, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color)) {
        return {};
    }
    if (VTERM_COLOR_IS_INDEXED(&color)) {
        return TerminalColor::palette(color.indexed.idx);
    }
    return TerminalColor::rgb(color.rgb.red, color.rgb.green, color.rgb.blue);
}

CellView viewOf(const VTermScreenCell& cell) {
    CellView view;
    view.foreground = colorOf(cell.fg, true);
    view.background = colorOf(cell.bg, false);
    // libvterm stores this value in the cell to the right of a wide character. It has to be tested
    // before the plain non-zero check, which would take it for a character.
    if (cell.chars[0] == 0xFFFFFFFF) {
        view.kind = CellView::Kind::covered;
    } else if (cell.chars[0] != 0) {
        view.kind = CellView::Kind::glyph;
        // The list of code points ends with a zero only when the cell has room for one. A base
        // character with as many marks as fit fills the array, so the index is bounded as well.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
            view.text.push_back(static_cast<char32_t>(cell.chars[i]));
        }
        view.width = cell.width;
        view.bold = cell.attrs.bold;
        view.italic = cell.attrs.italic;
        view.blink = cell.attrs.blink;
        view.reverse = cell.attrs.reverse;
        view.strike = cell.attrs.strike;
        view.underline = cell.attrs.underline;
    }
    return view;
}

// Takes the whole row rather than one cell because the width is worked out from the row and the
// column. The screen is needed to look up the cell's text.
CellView viewOf(const TerminalScreen& screen, std::span<const TerminalCell> row, int column,
                bool reverseVideo) {
    const TerminalCell& cell = row[static_cast<std::size_t>(column)];
    CellView view;
    view.foreground = cell.pen.foreground;
    view.background = cell.pen.background;
    if (cell.isCovered()) {
        view.kind = CellView::Kind::covered;
    } else if (!cell.isErased()) {
        view.kind = CellView::Kind::glyph;
        view.text = screen.text(cell);
        view.width = cellWidth(row, column);
        view.bold = cell.pen.bold;
        view.italic = cell.pen.italic;
        view.blink = cell.pen.blink;
        // libvterm reports each cell's reverse flag with the screen-wide reverse mode already
        // mixed in, while the engine keeps the two apart. The inequality acts as an exclusive or:
        // with the mode on, a plain cell counts as reversed and a reversed cell as plain.
        view.reverse = cell.pen.reverse != reverseVideo;
        view.strike = cell.pen.strike;
        // The numbers match only while the engine's underline styles are numbered like libvterm's:
        // 0 none, 1 single, 2 double, 3 curly.
        view.underline = static_cast<int>(cell.pen.underlineStyle());
    }
    return view;
}

// libvterm's screen layer with its alternate screen and a scrollback of at
// most kScrollback lines kept through its push and pop callbacks.
class ReferenceScreen {
public:
    // Sets up everything before the first write: input mode, callbacks and alternate screen come
    // first, and the hard reset then brings the state and the cells to a defined start.
    ReferenceScreen()
        : _vt(vterm_new(TerminalEngine::kDefaultRows, TerminalEngine::kDefaultColumns))
        , _screen(vterm_obtain_screen(_vt)) {
        // The test input is UTF-8: the three bytes e6 97 a5 must arrive as one wide character and
        // not as three separate ones.
        vterm_set_utf8(_vt, 1);
        // Replies to the program, such as answers to queries, are dropped, since only the screens
        // are compared.
        vterm_output_set_callback(
            _vt, [](const char*, std::size_t, void*) {}, nullptr);
        // libvterm keeps the pointer to this table and does not copy it, so it must outlive the
        // constructor. One table serves all instances because the lambdas capture nothing and find
        // their object through the user pointer.
        static const VTermScreenCallbacks callbacks = [] {
            VTermScreenCallbacks callbacks{};
            // Runs for a line that leaves the top of the main screen. The cells belong to libvterm
            // and are reused, so they are copied, and the newest line goes to the back.
            callbacks.sb_pushline = [](int columns, const VTermScreenCell* cells, void* user) {
                auto& lines = static_cast<ReferenceScreen*>(user)->scrollback;
                lines.emplace_back(cells, cells + columns);
                if (lines.size() > kScrollback) {
                    lines.pop_front();
                }
                return 1;
            };
            // Runs when the screen gains rows and libvterm wants lines back. It hands over the
            // newest line and removes it, so that the line is never both on the screen and in the
            // scrollback. Returning 0 says that there is none left.
            callbacks.sb_popline = [](int columns, VTermScreenCell* cells, void* user) {
                auto* self = static_cast<ReferenceScreen*>(user);
                if (self->scrollback.empty()) {
                    return 0;
                }
                const auto& line = self->scrollback.back();
                for (int column = 0; column < columns; ++column) {
                    // A stored line keeps the width it had when it was pushed. Taken back onto a
                    // screen of 100 columns, a line of 40 cells fills columns 0 to 39 and the rest
                    // become blanks; cells of a longer line beyond the screen's width are lost.
                    cells[column] =
                        static_cast<std::size_t>(column) < line.size() ? line[column] : self->blank();
                }
                self->scrollback.pop_back();
                return 1;
            };
            return callbacks;
        }();
        // libvterm stores this address for the callbacks, so the object has to stay where it is.
        vterm_screen_set_callbacks(_screen, &callbacks, this);
        vterm_screen_enable_altscreen(_screen, 1);
        vterm_screen_reset(_screen, 1);
    }
    ~ReferenceScreen() { vterm_free(_vt); }
    // A copy would free the same terminal twice, and the callbacks would still point to the first
    // object.
    ReferenceScreen(const ReferenceScreen&) = delete;
    ReferenceScreen& operator=(const ReferenceScreen&) = delete;

    void write(const QByteArray& bytes) { vterm_input_write(_vt, bytes.constData(), bytes.size()); }
    // libvterm takes the rows first, the opposite of the order used here and in Step.
    void resize(int columns, int rows) { vterm_set_size(_vt, rows, columns); }
    int rows() const {
        int rows = 0, columns = 0;
        vterm_get_size(_vt, &rows, &columns);
        return rows;
    }
    int columns() const {
        int rows = 0, columns = 0;
        vterm_get_size(_vt, &rows, &columns);
        return columns;
    }
    // The position has to lie on the screen, as libvterm fills in no cell for one outside it.
    // Pair::difference() compares the sizes before it asks for cells.
    CellView cell(int row, int column) const {
        VTermScreenCell cell;
        vterm_screen_get_cell(_screen, VTermPos{row, column}, &cell);
        return viewOf(cell);
    }
    VTermPos cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(_vt), &pos);
        return pos;
    }

    // Oldest line first. Lines may differ in length, since a resize does not touch those already
    // stored.
    std::deque<std::vector<VTermScreenCell>> scrollback;

private:
    // The zeroed characters make this an erased cell for viewOf, and the default colours make it
    // equal to an engine cell that was never written.
    VTermScreenCell blank() const {
        VTermScreenCell cell{};
        cell.width = 1;
        vterm_state_get_default_colors(vterm_obtain_state(_vt), &cell.fg, &cell.bg);
        return cell;
    }

    // Must stay declared before _screen: members are initialised in this order, and the screen is
    // obtained from the terminal.
    VTerm* _vt;
    VTermScreen* _screen;
};

// One step: output to interpret, or a new size when columns > 0.
struct Step {
    QByteArray bytes;
    // Zero marks an output step. With any positive value the bytes above are ignored.
    int columns = 0;
    int rows = 0;
};

// Feeds the engine and the reference the same steps and reports where they part. Everything goes
// through apply(), since bytes written to one side only would make every later comparison
// meaningless.
class Pair {
public:
    void apply(const Step& step) {
        if (step.columns > 0) {
            // Cells a resize adds take libvterm's current pen and the engine's
            // default one; here the program resets its pen first.
            engine.write("\x1b[m");
            reference.write("\x1b[m");
            engine.resize(step.columns, step.rows);
            reference.resize(step.columns, step.rows);
            // libvterm keeps margins that may no longer fit (they corrupt its
            // memory), may leave the cursor above the screen and restores a
            // cursor saved before outside the smaller screen (it then reads
            // beyond its line table); the engine mends all three itself.
            // Here the program resets the margins and saves the cursor again,
            // so that the reference stays sound and both cursors meet again.
            const QByteArray reset = "\x1b[r\x1b[s\x1b[H\x1b" "7";
            // The bytes clear the top and bottom margins, then the left and right ones, move the
            // cursor home and save it there, a position that fits any size. The literal is split
            // before the 7 because a hexadecimal escape would otherwise take that digit in.
            engine.write(reset);
            reference.write(reset);
        } else {
            engine.write(step.bytes);
            reference.write(step.bytes);
        }
    }
    // Empty when both show the same, else the first difference.
    std::string difference() const {
        const TerminalScreen& screen = engine.screen();
        // Has to come first: the loops below run over the engine's size and use the same positions
        // to read the reference.
        if (screen.rows() != reference.rows() || screen.columns() != reference.columns()) {
            return "size " + std::to_string(screen.columns()) + "x" + std::to_string(screen.rows()) + " vs " +
                   std::to_string(reference.columns()) + "x" + std::to_string(reference.rows());
        }
        for (int row = 0; row < screen.rows(); ++row) {
            for (int column = 0; column < screen.columns(); ++column) {
                const CellView ours = viewOf(screen, screen.row(row), column, engine.isReverseVideo());
                const CellView theirs = reference.cell(row, column);
                if (!(ours == theirs)) {
                    return "row " + std::to_string(row) + " column " + std::to_string(column) + ": " +
                           describe(ours) + " vs " + describe(theirs);
                }
            }
        }
        const VTermPos cursor = reference.cursor();
        if (engine.cursorRow() != cursor.row || engine.cursorColumn() != cursor.col) {
            return "cursor " + std::to_string(engine.cursorRow()) + "," +
                   std::to_string(engine.cursorColumn()) + " vs " + std::to_string(cursor.row) + "," +
                   std::to_string(cursor.col);
        }
        // The scrollback belongs to the main screen.
        return engine.isAlternateScreenActive() ? std::string() : scrollbackDifference();
    }

    std::string scrollbackDifference() const {
        const TerminalScreen& screen = engine.screen();
        if (static_cast<std::size_t>(screen.scrollbackSize()) != reference.scrollback.size()) {
            return "scrollback of " + std::to_string(screen.scrollbackSize()) + " lines vs " +
                   std::to_string(reference.scrollback.size());
        }
        for (int line = 0; line < screen.scrollbackSize(); ++line) {
            const auto ours = screen.scrollbackRow(line);
            const auto& theirs = reference.scrollback[static_cast<std::size_t>(line)];
            // Lines pushed before and after a resize have different lengths, so each pair is
            // checked before its cells are read by a shared index.
            if (ours.size() != theirs.size()) {
                return "scrollback line " + std::to_string(line) + " of " + std::to_string(ours.size()) +
                       " cells vs " + std::to_string(theirs.size());
            }
            for (std::size_t column = 0; column < ours.size(); ++column) {
                // Passing false takes the reverse flag as stored in the line, without the
                // screen-wide mode that is applied to visible rows.
                const CellView mine = viewOf(screen, ours, static_cast<int>(column), false);
                const CellView reference = viewOf(theirs[column]);
                if (!(mine == reference)) {
                    return "scrollback line " + std::to_string(line) + " column " + std::to_string(column) +
                           ": " + describe(mine) + " vs " + describe(reference);
                }
            }
        }
        return {};
    }

    TerminalEngine engine{kScrollback};
    ReferenceScreen reference;
};

QByteArray numberedLines(int count, int width = 0) {
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        QByteArray line = "line " + QByteArray::number(i);
        if (width > line.size()) {
            line += QByteArray(width - line.size(), static_cast<char>('a' + i % 26));
        }
        out += line + "\r\n";
    }
    return out;
}

QByteArray sgr(const QByteArray& parameters) {
    return "\x1b[" + parameters + "m";
}

// Every palette entry as foreground over another one as background.
QByteArray palettePattern() {
    // The entries run in opposite directions, 0 over 255 up to 255 over 0, so foreground and
    // background are never the same and a swap shows. On 80 columns the 256 marks fill three rows
    // and 16 cells of a fourth.
    QByteArray out;
    for (int index = 0; index < 256; ++index) {
        out += sgr("38;5;" + QByteArray::number(index) + ";48;5;" + QByteArray::number(255 - index)) + "#";
    }
    return out + sgr("0");
}

// A red-green ramp over a blue one, in both the semicolon and the colon form.
QByteArray trueColorPattern() {
    QByteArray out;
    for (int i = 0; i < 160; ++i) {
        const QByteArray red = QByteArray::number(i), green = QByteArray::number(255 - i),
                         blue = QByteArray::number(i * 3 % 256);
        // Odd steps use semicolons, even ones colons. The background has the same three values in
        // another order, so mixed-up channels show: step 100 writes 100,155,44 over 44,100,155.
        out +=
            i % 2 ? sgr("38;2;" + red + ";" + green + ";" + blue + ";48;2;" + blue + ";" + red + ";" + green)
                  : sgr("38:2:" + red + ":" + green + ":" + blue + ";48:2:" + blue + ":" + red + ":" + green);
        out += "*";
    }
    return out + sgr("0");
}

struct Case {
    const char* name;
    // The screens are compared after each step, so a sequence is split wherever the state in
    // between matters as well.
    std::vector<Step> steps;
};

const std::vector<Case>& cases() {
    // An entry such as {{}, 80, 10} is a resize: no bytes, then columns and rows. The other
    // entries hold bytes only and leave both sizes at zero.
    static const std::vector<Case> all = {
        {"lines scroll off the top", {{numberedLines(100)}}},
        {"long lines wrap and scroll", {{numberedLines(60, 200)}}},
        {"scroll region", {{"\x1b[5;10r\x1b[10;1H" + numberedLines(30) + "\x1b[r"}}},
        {"a region at the top feeds the scrollback",
         {{numberedLines(24)}, {"\x1b[1;10r\x1b[10;1H" + numberedLines(6)}}},
        {"reverse index at the region's top",
         {{numberedLines(24)}, {"\x1b[5;10r\x1b[5;1H\x1bM\x1bMnew\x1b[r"}}},
        {"scroll up and down", {{numberedLines(24)}, {"\x1b[3S"}, {"\x1b[5T"}, {"\x1b[30S"}}},
        {"insert and delete lines",
         {{numberedLines(24)}, {"\x1b[8;1H\x1b[3L"}, {"\x1b[4;1H\x1b[2M"}, {"\x1b[1;1H\x1b[2M"}}},
        {"insert and delete characters",
         {{"abcdefghijklmnopqrstuvwxyz\x1b[1;5H\x1b[3@XYZ"}, {"\x1b[1;10H\x1b[4P"}, {"\x1b[1;2H\x1b[2X"}}},
        {"erase in line and display",
         {{numberedLines(24, 70)},
          {"\x1b[3;10H\x1b[K\x1b[4;10H\x1b[1K\x1b[5;10H\x1b[2K"},
          {"\x1b[12;30H\x1b[J"},
          {"\x1b[2;5H\x1b[1J"},
          {"\x1b[2J"}}},
        {"erasing keeps the background colour",
         {{numberedLines(24, 70)},
          {"\x1b[44;1;4m\x1b[3;10H\x1b[K\x1b[48;5;200m\x1b[5;1H\x1b[3X"},
          {"\x1b[48;2;1;2;3m\x1b[2S\x1b[4;1H\x1b[2L"},
          {"\x1b[m\x1b[2J"}}},
        {"left and right margins",
         {{numberedLines(24, 70)},
          {"\x1b[?69h\x1b[10;30s\x1b[5;20r\x1b[20;10H\r\nxx\r\nyy"},
          {"\x1b[8;12H\x1b[2L\x1b[2@\x1b[3P"},
          {"\x1b[4S\x1b[2T"},
          {"\x1b[r\x1b[s\x1b[?69l"}}},
        {"wide and combining characters",
         {{"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e e\xcc\x81 "
           "a\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86\r\n"},
          {"\x1b[1;79H\xe6\x97\xa5"},
          {"\x1b[2;1H\xe6\x97\xa5\xe6\x9c\xac\x1b[2;2Hx"},
          {"\x1b[1;1H\x1b[1P"},
          {"\x1b[31m\xf0\x9f\x98\x80\xe2\x9d\xa4\xef\xb8\x8f\r\n" + numberedLines(30)}}},
        {"styles",
         {{sgr("1") + "bold" + sgr("22;3") + "italic" + sgr("23;4") + "under" + sgr("4:3") + "curly" +
           sgr("21") + "double" + sgr("24;5") + "blink" + sgr("25;7") + "reverse" + sgr("27;9") + "strike" +
           sgr("29") + "plain" + sgr("1;3;4;5;7;9") + "all" + sgr("0") + "none" + sgr("1;4:0") + "bold only" +
           sgr("")}}},
        {"sixteen colours",
         {{sgr("31") + "red" + sgr("92") + "bright" + sgr("44") + "blue" + sgr("103") + "yellow" + sgr("39") +
           "fg" + sgr("49") + "bg" + sgr("1;35") + "bold magenta" + sgr("0")}}},
        {"256-colour pattern", {{palettePattern()}, {numberedLines(20)}}},
        {"true-colour pattern", {{trueColorPattern()}, {numberedLines(20)}}},
        {"reverse video screen", {{"text" + sgr("7") + "reversed"}, {"\x1b[?5h"}, {"\x1b[?5l"}}},
        {"alternate screen",
         {{numberedLines(30, 50)},
          {"\x1b[?1049h" + sgr("41") + "full screen" + sgr("0")},
          {numberedLines(30)},
          {"\x1b[?1049l"},
          {"after"}}},
        {"alternate screen without saving the cursor",
         {{numberedLines(10)},
          {"\x1b[?1047h\x1b[5;5Hdraw"},
          {"\x1b[?1047l"},
          {"\x1b[?1047h"},
          {"\x1b[?1047l"}}},
        {"saved cursor and pen",
         {{sgr("1;32") + "\x1b[3;3H\x1b[?1048h" + sgr("0") + "\x1b[9;9H"}, {"\x1b[?1048lx"}}},
        {"protected cells survive a selective erase", {{"\x1b[1\"qkeep\x1b[0\"q gone\x1b[?2K"}}},
        {"fewer rows keep the cursor's row", {{numberedLines(20)}, {{}, 80, 10}, {{}, 80, 30}}},
        {"fewer rows push lines, more rows take them back",
         {{numberedLines(50)}, {{}, 80, 10}, {{}, 80, 40}, {{}, 80, 8}}},
        {"columns shrink and grow",
         {{numberedLines(24, 70)},
          {{}, 40, 24},
          {{}, 100, 24},
          {"\x1b[1;90Hfar"},
          {numberedLines(30)},
          {{}, 60, 50}}},
    };
    return all;
}

TEST(TerminalScreen, ShowsWhatLibvtermsScreenShows) {
    for (const auto& [name, steps] : cases()) {
        // A new pair for each case, so modes, margins and scrollback of one case cannot leak into
        // the next.
        Pair pair;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            pair.apply(steps[i]);
            // The check does not stop the test, so the later cases still run. After a first
            // difference the following steps of the same case may fail only as a consequence of
            // it.
            EXPECT_EQ(pair.difference(), "") << name << ", after step " << i;
        }
    }
}

// The patterns read back cell by cell give exactly the colours written.
TEST(TerminalScreen, ReadsBackThePaletteAndTrueColourPatterns) {
    // No reference here: the cells are checked against the numbers the patterns were made from.
    // The positions below assume that the engine starts with 80 columns.
    TerminalEngine engine;
    engine.write(palettePattern());
    for (int index = 0; index < 256; ++index) {
        // The pattern wraps at the right edge, so entry 200 stands in row 2, column 40.
        const TerminalCell& cell = engine.screen().row(index / 80)[static_cast<std::size_t>(index % 80)];
        EXPECT_EQ(cell.pen.foreground, TerminalColor::palette(static_cast<std::uint8_t>(index))) << index;
        EXPECT_EQ(cell.pen.background, TerminalColor::palette(static_cast<std::uint8_t>(255 - index)))
            << index;
    }
    // Erasing the display leaves the cursor where it was, so it is also sent home; otherwise the
    // second pattern would start after the first.
    engine.write("\x1b[2J\x1b[H" + trueColorPattern());
    for (int i = 0; i < 160; ++i) {
        const TerminalCell& cell = engine.screen().row(i / 80)[static_cast<std::size_t>(i % 80)];
        // The same formulas as in trueColorPattern(), to be changed together. None of the casts
        // loses anything: over the 160 steps red runs from 0 to 159, green from 255 down to 96,
        // and blue is already reduced to a byte.
        const auto red = static_cast<std::uint8_t>(i), green = static_cast<std::uint8_t>(255 - i),
                   blue = static_cast<std::uint8_t>(i * 3 % 256);
        EXPECT_EQ(cell.pen.foreground, TerminalColor::rgb(red, green, blue)) << i;
        EXPECT_EQ(cell.pen.background, TerminalColor::rgb(blue, red, green)) << i;
    }
}

// Random programs: printable runs, control characters, cursor movement,
// erasing, inserting, deleting, regions, margins, wide and combining
// characters, styles and colours, the alternate screen and resizes, compared
// after every step. The seed is fixed, so a failure repeats.
TEST(TerminalScreen, ShowsWhatLibvtermsScreenShowsForRandomOutput) {
    // Every choice of the test is drawn from this one generator, so adding a token or a draw
    // changes all programs that follow it.
    std::mt19937 random(20261216);
    // Both ends are included, so an upper bound used as an index has to be the last index and not
    // the length.
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const auto number = [&](int high) { return QByteArray::number(pick(0, high)); };
    // Each entry makes one piece of output anew at every call. Letters are picked by indexing a
    // string, as in "LM@PXST"[pick(0, 6)], so a letter added there needs a higher bound. C++ does
    // not fix the order in which the operands of + are evaluated, so another compiler may build
    // other programs from the same seed.
    const std::vector<std::function<QByteArray()>> tokens = {
        [&] { return QByteArray(pick(1, 120), static_cast<char>(pick('!', '~'))); },
        [] { return QByteArray("\r\n"); },
        [] { return QByteArray("\n"); },
        [] { return QByteArray("\r\b\t"); },
        [] { return QByteArray("\xe6\x97\xa5"); },
        [] { return QByteArray("e\xcc\x81"); },
        [&] { return "\x1b[" + number(30) + ";" + number(110) + "H"; },
        [&] { return "\x1b[" + number(5) + "ABCD"[pick(0, 3)]; },
        [&] { return "\x1b[" + number(2) + "JK"[pick(0, 1)]; },
        [&] { return "\x1b[" + number(6) + "LM@PXST"[pick(0, 6)]; },
        [&] { return "\x1b[" + number(30) + ";" + number(30) + "r"; },
        [&] { return "\x1b[?69" + QByteArray(1, "hl"[pick(0, 1)]); },
        [&] { return "\x1b[" + number(60) + ";" + number(110) + "s"; },
        [&] { return "\x1b" + QByteArray(1, "MDE78"[pick(0, 4)]); },
        [&] { return "\x1b[?" + QByteArray(pick(0, 1) ? "6" : "7") + "hl"[pick(0, 1)]; },
        [&] {
            return sgr(QByteArray::number(std::array{0, 1, 3, 4, 5, 7, 9, 21, 22, 24, 27}[pick(0, 10)]));
        },
        [&] { return sgr(QByteArray::number(pick(30, 49)) + ";" + QByteArray::number(pick(90, 107))); },
        [&] {
            return sgr("38;5;" + number(255) + ";48;2;" + number(255) + ";" + number(255) + ";" +
                       number(255));
        },
        [&] { return "\x1b[?" + QByteArray(pick(0, 1) ? "1049" : "1047") + "hl"[pick(0, 1)]; },
    };
    // The generator runs on from one run to the next, so the twenty programs differ while each
    // starts on fresh screens.
    for (int run = 0; run < 20; ++run) {
        Pair pair;
        // Collects all steps of the run for the failure message, as a difference may stem from a
        // mode or margin set long before it shows.
        QByteArray program;
        for (int i = 0; i < 300; ++i) {
            Step step;
            // The engine keeps the hidden main screen's lowest rows when the
            // alternate screen is resized, libvterm its top rows: resizes come
            // while the main screen shows.
            if (pick(0, 60) == 0 && !pair.engine.isAlternateScreenActive()) {
                // About one step in 61 gets here. When that draw comes up while the alternate
                // screen shows, the step becomes ordinary output instead.
                step.columns = pick(2, 110);
                step.rows = pick(2, 40);
                // A resize has no bytes of its own, so a readable mark stands for it in the
                // recorded program.
                program +=
                    "<resize " + QByteArray::number(step.columns) + "x" + QByteArray::number(step.rows) + ">";
            } else {
                step.bytes = tokens[static_cast<std::size_t>(pick(0, static_cast<int>(tokens.size()) - 1))]();
                program += step.bytes;
            }
            pair.apply(step);
            const std::string difference = pair.difference();
            // Stops the whole test at the first difference, which keeps the recorded program as
            // short as possible. Percent encoding makes control bytes visible, ESC as %1B for
            // example, and leaves spaces as they are.
            ASSERT_EQ(difference, "")
                << "run " << run << ", after " << program.toPercentEncoding(" ").constData();
        }
    }
}

} // namespace
