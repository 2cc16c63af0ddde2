/*
 * Feeds raw terminal output to a TerminalTurnStatusParser and checks the running and waiting
 * states it reports. Each run gets a new parser through one helper, which collects the callback's
 * states in order, so an expected list shows both what is reported and what is left out. The
 * second test passes the same output whole and cut in two, which agrees only if the parser keeps
 * its place in a sequence between calls.
 */
#include "app/terminal/terminal_turn_status_parser.h"

#include <gtest/gtest.h>

using zib::TerminalTurnState;
using zib::TerminalTurnStatusParser;

namespace {

using States = std::vector<TerminalTurnState>;
constexpr auto running = TerminalTurnState::running;
constexpr auto waiting = TerminalTurnState::waiting;

// The callback fills a local list that is returned right after the last chunk, so a state counts
// only if add reports it before returning.
States statesFor(const std::vector<QByteArray>& chunks) {
    States states;
    TerminalTurnStatusParser parser([&](TerminalTurnState s) { states.push_back(s); });
    for (const auto& chunk : chunks) {
        parser.add(chunk);
    }
    return states;
}

TEST(TerminalTurnStatusParser, DerivesTheStateFromProgressReportsAndPromptMarks) {
    struct Case {
        const char* name;
        QByteArray output;
        States states;
    };
    const QByteArray longTitle = "\x1b]2;" + QByteArray(80, 't') + "\x07";
    // Some literals below are split because a hex escape takes in every hex digit after it:
    // "\x9d133" would be one number, not a byte and then "133".
    const Case cases[] = {
        {"progress set then removed", "\x1b]9;4;1;50\x07\x1b]9;4;0\x07", {running, waiting}},
        {"every progress kind runs", "\x1b]9;4;2\x07\x1b]9;4;3;\x07\x1b]9;4;4;7\x07", {running}},
        {"progress out of range", "\x1b]9;4;5\x07", {}},
        {"progress with a bad value", "\x1b]9;4;1;x\x07", {}},
        {"progress with too many parts", "\x1b]9;4;1;2;3\x07", {}},
        {"command then finished, ST-terminated", "\x1b]133;C\x07\x1b]133;D;0\x1b\\", {running, waiting}},
        {"prompt marks", "\x1b]133;A\x07\x1b]133;C\x07\x1b]133;B\x07", {waiting, running, waiting}},
        {"progress overrides prompt marks", "\x1b]9;4;1\x07\x1b]133;A\x07", {running}},
        {"D hands the decision back",
         "\x1b]9;4;1\x07\x1b]133;D\x07\x1b]133;C\x07",
         {running, waiting, running}},
        {"long OSC skipped whole", longTitle + "\x1b]133;C\x07", {running}},
        {"long OSC ended by ST", "\x1b]2;" + QByteArray(70, 'x') + "\x1b\\\x1b]133;C\x07", {running}},
        {"repeated state reported once", "\x1b]133;C\x07\x1b]133;C\x07\x1b]9;4;1\x07", {running}},
        {"unknown OSC ignored", "\x1b]1337;C\x07\x1b]133\x07\x1b]133;E\x07", {}},
        {"8-bit OSC and ST",
         "\x9d"
         "133;C\x9c",
         {running}},
        {"ESC inside a payload",
         "\x1b]133;\x1b"
         "C\x07\x1b]133;C\x07",
         {running}},
        {"ESC ESC before ]", "\x1b\x1b]133;C\x07", {running}},
        // 0x9D inside a UTF-8 character (U+276F) is text, not an 8-bit OSC.
        {"UTF-8 prompt character", "\xe2\x9d\xaf \x1b]133;B\x07", {waiting}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statesFor({c.output}), c.states) << c.name;
    }
}

TEST(TerminalTurnStatusParser, SequenceSplitAfterAnyByteGivesTheSameResult) {
    const QByteArray outputs[] = {
        "ab\x1b]9;4;1;50\x07"
        "cd\x1b]9;4;0\x1b\\",
        "\x1b]133;C\x07x\x1b]133;D;0\x1b\\",
        "\xe2\x9d\xaf\x1b]133;C\x07",
    };
    for (const auto& output : outputs) {
        const States whole = statesFor({output});
        // Without this, a parser that reports nothing at all would pass the comparison below.
        ASSERT_FALSE(whole.empty());
        // Both pieces are non-empty. In the last output a split of 1 makes 0x9D the first byte of
        // the second chunk, where it still has to count as text.
        for (qsizetype split = 1; split < output.size(); ++split) {
            EXPECT_EQ(statesFor({output.left(split), output.mid(split)}), whole) << split;
        }
    }
}

} // namespace
