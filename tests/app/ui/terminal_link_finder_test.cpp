// Links under a cell of a terminal line: written addresses and the
// hyperlinks programs put on text, both from outside and bounded.

#include "app/ui/terminal_link_finder.h"
#include "terminal/terminal_engine.h"

#include <gtest/gtest.h>

namespace {

using zib::TerminalLinkFinder;
using zib::terminal::TerminalEngine;

// The link under column of the engine's first row, as "url [from, to)".
QString linkAt(const QByteArray& output, int column) {
    TerminalEngine engine;
    engine.resize(200, 4);
    engine.write(output);
    const auto link = TerminalLinkFinder::linkAt(engine.screen().row(0), column, engine.screen());
    return link ? QStringLiteral("%1 [%2, %3)").arg(link->url.toString()).arg(link->from).arg(link->to)
                : QString();
}

TEST(TerminalLinkFinder, FindsWrittenAddressesWithoutTheSentenceAroundThem) {
    struct Case {
        const char* line;
        int column;
        const char* link;
    };
    const Case cases[] = {
        {"see https://example.com/a.", 6, "https://example.com/a [4, 25)"},
        {"see https://example.com/a.", 25, ""},
        {"(https://example.com/x)", 3, "https://example.com/x [1, 22)"},
        {"https://en.example.org/wiki/A_(b), more", 0, "https://en.example.org/wiki/A_(b) [0, 33)"},
        {"'http://example.com/q?a=1&b=2' x", 5, "http://example.com/q?a=1&b=2 [1, 29)"},
        {"HTTPS://EXAMPLE.COM/", 3, "https://example.com/ [0, 20)"},
        {"ftp://example.com/file", 3, ""},
        {"xhttps://example.com", 3, ""},
        {"https:// nothing", 2, ""},
        {"two: http://a.example/ and http://b.example/", 30, "http://b.example/ [27, 44)"},
        {"\xe6\xbc\xa2 http://c.example/\xe5\xad\x97", 5, "http://c.example/\xe5\xad\x97 [3, 22)"},
        {"no link here", 3, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(linkAt(c.line, c.column), QString::fromUtf8(c.link)) << c.line << " at " << c.column;
    }
}

// What a program writes is outside input: an address longer than the bound
// is no link at all (not a shortened one). A row holds at most 1000 cells,
// but each cell may carry combining marks, so a row's text can be longer.
TEST(TerminalLinkFinder, AnAddressLongerThanTheBoundIsNoLink) {
    const QByteArray start = "https://example.com/";     // 12 characters after the scheme
    const QByteArray markedLetter = "a\xcc\x81\xcc\x82"; // three characters in one cell
    const int fitting = (TerminalLinkFinder::kMaxUrlLength - 12) / 3;
    TerminalEngine engine;
    engine.resize(1000, 4);
    engine.write(start + markedLetter.repeated(fitting) + "\r\n" + start +
                 markedLetter.repeated(fitting + 1));
    EXPECT_TRUE(TerminalLinkFinder::linkAt(engine.screen().row(0), 5, engine.screen()));
    EXPECT_FALSE(TerminalLinkFinder::linkAt(engine.screen().row(1), 5, engine.screen()));
}

TEST(TerminalLinkFinder, TakesAProgramsHyperlinksOnlyToWhatABrowserOrMailProgramOpens) {
    struct Case {
        const char* uri;
        bool openable;
    };
    const Case cases[] = {
        {"https://example.com/", true},
        {"http://example.com:8080/a", true},
        {"mailto:someone@example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ssh://host", false},
        {"https:///no-host", false},
        {"data:text/html,x", false},
        {"mailto:", false},
    };
    for (const Case& c : cases) {
        const QByteArray output = QByteArray("ab\x1b]8;id=1;") + c.uri + "\x1b\\link\x1b]8;;\x1b\\ cd";
        EXPECT_EQ(linkAt(output, 3), c.openable ? QStringLiteral("%1 [2, 6)").arg(c.uri) : QString())
            << c.uri;
        EXPECT_EQ(linkAt(output, 7), QString()) << c.uri;
    }
}

} // namespace
