// The engine keeps its own screen on libvterm's state layer. libvterm's own
// screen layer is the reference: after every step both must show the same
// text in every row and the same cursor.

#include "terminal/terminal_engine.h"
#include "terminal/terminal_screen.h"

#include <gtest/gtest.h>
#include <random>
#include <vterm.h>

using namespace zib::terminal;

namespace {

class ReferenceScreen {
public:
    ReferenceScreen()
        : _vt(vterm_new(TerminalEngine::kDefaultRows, TerminalEngine::kDefaultColumns))
        , _screen(vterm_obtain_screen(_vt)) {
        vterm_set_utf8(_vt, 1);
        vterm_output_set_callback(_vt, [](const char*, std::size_t, void*) {}, nullptr);
        vterm_screen_reset(_screen, 1);
    }
    ~ReferenceScreen() { vterm_free(_vt); }
    ReferenceScreen(const ReferenceScreen&) = delete;
    ReferenceScreen& operator=(const ReferenceScreen&) = delete;

    void write(const QByteArray& bytes) { vterm_input_write(_vt, bytes.constData(), bytes.size()); }
    void resize(int columns, int rows) { vterm_set_size(_vt, rows, columns); }
    int rows() const {
        int rows = 0, columns = 0;
        vterm_get_size(_vt, &rows, &columns);
        return rows;
    }
    QString lineText(int row) const {
        int rows = 0, columns = 0;
        vterm_get_size(_vt, &rows, &columns);
        QByteArray buffer(columns * VTERM_MAX_CHARS_PER_CELL * 4 + 4, Qt::Uninitialized);
        const std::size_t n = vterm_screen_get_text(_screen, buffer.data(), static_cast<std::size_t>(buffer.size()),
                                                    VTermRect{row, row + 1, 0, columns});
        buffer.truncate(static_cast<qsizetype>(n));
        QString text = QString::fromUtf8(buffer);
        while (text.endsWith(QLatin1Char(' '))) {
            text.chop(1);
        }
        return text;
    }
    VTermPos cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(_vt), &pos);
        return pos;
    }

private:
    VTerm* _vt;
    VTermScreen* _screen;
};

// One step: output to interpret, or a new size when columns > 0.
struct Step {
    QByteArray bytes;
    int columns = 0;
    int rows = 0;
};

class Pair {
public:
    void apply(const Step& step) {
        if (step.columns > 0) {
            engine.resize(step.columns, step.rows);
            reference.resize(step.columns, step.rows);
            // libvterm keeps margins that may no longer fit (they corrupt its
            // memory) and may leave the cursor above the screen; the engine
            // mends both itself. Here the program resets them, so that the
            // reference stays sound and both cursors meet again.
            const QByteArray reset = "\x1b[r\x1b[s\x1b[H";
            engine.write(reset);
            reference.write(reset);
        } else {
            engine.write(step.bytes);
            reference.write(step.bytes);
        }
    }
    // Empty when both show the same, else the first difference.
    std::string difference() const {
        if (engine.rows() != reference.rows()) {
            return "rows " + std::to_string(engine.rows()) + " vs " + std::to_string(reference.rows());
        }
        for (int row = 0; row < engine.rows(); ++row) {
            if (engine.lineText(row) != reference.lineText(row)) {
                return "row " + std::to_string(row) + ": \"" + engine.lineText(row).toStdString() +
                       "\" vs \"" + reference.lineText(row).toStdString() + "\"";
            }
        }
        const VTermPos cursor = reference.cursor();
        if (engine.cursorRow() != cursor.row || engine.cursorColumn() != cursor.col) {
            return "cursor " + std::to_string(engine.cursorRow()) + "," + std::to_string(engine.cursorColumn()) +
                   " vs " + std::to_string(cursor.row) + "," + std::to_string(cursor.col);
        }
        return {};
    }

    TerminalEngine engine;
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

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"lines scroll off the top", {{numberedLines(100)}}},
        {"long lines wrap and scroll", {{numberedLines(60, 200)}}},
        {"scroll region", {{"\x1b[5;10r\x1b[10;1H" + numberedLines(30) + "\x1b[r"}}},
        {"reverse index at the region's top",
         {{numberedLines(24)}, {"\x1b[5;10r\x1b[5;1H\x1bM\x1bMnew\x1b[r"}}},
        {"scroll up and down", {{numberedLines(24)}, {"\x1b[3S"}, {"\x1b[5T"}}},
        {"insert and delete lines", {{numberedLines(24)}, {"\x1b[8;1H\x1b[3L"}, {"\x1b[4;1H\x1b[2M"}}},
        {"insert and delete characters",
         {{"abcdefghijklmnopqrstuvwxyz\x1b[1;5H\x1b[3@XYZ"}, {"\x1b[1;10H\x1b[4P"}, {"\x1b[1;2H\x1b[2X"}}},
        {"erase in line and display",
         {{numberedLines(24, 70)},
          {"\x1b[3;10H\x1b[K\x1b[4;10H\x1b[1K\x1b[5;10H\x1b[2K"},
          {"\x1b[12;30H\x1b[J"},
          {"\x1b[2;5H\x1b[1J"},
          {"\x1b[2J"}}},
        {"left and right margins",
         {{numberedLines(24, 70)},
          {"\x1b[?69h\x1b[10;30s\x1b[5;20r\x1b[20;10H\r\nxx\r\nyy"},
          {"\x1b[8;12H\x1b[2L\x1b[2@\x1b[3P"},
          {"\x1b[4S\x1b[2T"},
          {"\x1b[r\x1b[s\x1b[?69l"}}},
        {"wide and combining characters",
         {{"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e e\xcc\x81\r\n"},
          {"\x1b[1;79H\xe6\x97\xa5"},
          {"\x1b[2;1H\xe6\x97\xa5\xe6\x9c\xac\x1b[2;2Hx"},
          {"\x1b[1;1H\x1b[1P"}}},
        {"alternate screen", {{numberedLines(10)}, {"\x1b[?1049hfull screen"}, {"\x1b[?1049l"}}},
        {"protected cells survive a selective erase", {{"\x1b[1\"qkeep\x1b[0\"q gone\x1b[?2K"}}},
        {"fewer rows keep the cursor's row", {{numberedLines(20)}, {{}, 80, 10}, {{}, 80, 30}}},
        {"columns shrink and grow", {{numberedLines(24, 70)}, {{}, 40, 24}, {{}, 100, 24}, {"\x1b[1;90Hfar"}}},
    };
    return all;
}

TEST(TerminalScreen, ShowsWhatLibvtermsScreenShows) {
    for (const auto& [name, steps] : cases()) {
        Pair pair;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            pair.apply(steps[i]);
            EXPECT_EQ(pair.difference(), "") << name << ", after step " << i;
        }
    }
}

// Random programs: printable runs, control characters, cursor movement,
// erasing, inserting, deleting, regions, margins, wide characters and
// resizes, compared after every step. The seed is fixed, so a failure repeats.
TEST(TerminalScreen, ShowsWhatLibvtermsScreenShowsForRandomOutput) {
    std::mt19937 random(20261216);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto number = [&](int high) { return QByteArray::number(pick(0, high)); };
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
    };
    for (int run = 0; run < 20; ++run) {
        Pair pair;
        QByteArray program;
        for (int i = 0; i < 300; ++i) {
            Step step;
            if (pick(0, 60) == 0) {
                step.columns = pick(2, 110);
                step.rows = pick(2, 40);
                program += "<resize " + QByteArray::number(step.columns) + "x" + QByteArray::number(step.rows) + ">";
            } else {
                step.bytes = tokens[static_cast<std::size_t>(pick(0, static_cast<int>(tokens.size()) - 1))]();
                program += step.bytes;
            }
            pair.apply(step);
            const std::string difference = pair.difference();
            ASSERT_EQ(difference, "") << "run " << run << ", after " << program.toPercentEncoding(" ").constData();
        }
    }
}

} // namespace
