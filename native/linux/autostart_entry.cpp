/*
 * Builds the text of a desktop autostart entry and checks whether an existing one starts a given
 * program. autostartProgramLine turns a path into an escaped Exec value, which autostartEntryText
 * writes out and isEnabledEntryFor compares with the value found in a text. Both need that same
 * escaped form, as the comparison undoes no escaping.
 */
#include "native/linux/autostart_entry.h"

#include <QHash>
#include <QList>

namespace zib::native {

namespace {

// The characters that make an Exec argument need quotes (tab and line feed
// are reserved too, but refused earlier as control characters).
const QString kReservedCharacters = QStringLiteral(" \"'\\><~|&;$*?#`()");
// Escaped with a backslash inside the quotes.
const QString kQuotedEscapes = QStringLiteral("\"`$\\");

const QByteArray kMainGroup = "[Desktop Entry]";

// Covers U+0000 to U+001F and U+007F to U+009F. A line feed in a path would otherwise start a new
// line, and so possibly a new key, in the entry.
bool holdsControlCharacter(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0)) {
            return true;
        }
    }
    return false;
}

bool needsQuotes(const QString& argument) {
    for (const QChar c : argument) {
        if (kReservedCharacters.contains(c)) {
            return true;
        }
    }
    return false;
}

QString quoted(const QString& argument) {
    QString out = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (kQuotedEscapes.contains(c)) {
            out += QLatin1Char('\\');
        }
        out += c;
    }
    return out + QLatin1Char('"');
}

// The "Desktop Entry" group's keys and their values, as written (a key
// written twice keeps its first value); other groups are not read.
QHash<QByteArray, QByteArray> mainGroup(const QByteArray& text) {
    QHash<QByteArray, QByteArray> keys;
    bool inMainGroup = false;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.startsWith('[')) {
            // Another group's header turns reading off until the main header appears again.
            inMainGroup = line == kMainGroup;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inMainGroup || line.startsWith('#') || equals < 0) {
            continue;
        }
        const QByteArray key = line.left(equals).trimmed();
        if (!keys.contains(key)) {
            keys.insert(key, line.mid(equals + 1).trimmed());
        }
    }
    return keys;
}

} // namespace

std::optional<QString> autostartProgramLine(const QString& programPath) {
    if (!programPath.startsWith(QLatin1Char('/')) || holdsControlCharacter(programPath)) {
        return std::nullopt;
    }
    QString line = needsQuotes(programPath) ? quoted(programPath) : programPath;
    // A percent sign starts a field code in Exec, so a literal one is doubled: /opt/50% becomes
    // /opt/50%%.
    line.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // This second layer of escaping belongs to the entry's string values and must follow the
    // quoting: /a$b is first quoted as "/a\$b" and ends as "/a\\$b".
    line.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return line;
}

QByteArray autostartEntryText(const QString& programLine) {
    const QByteArray lines[] = {
        kMainGroup,
        "Type=Application",
        "Name=ZIB Host",
        "Comment=Lets a paired phone reach this computer's terminals and desktop",
        "Exec=" + programLine.toUtf8(),
        "Icon=zib-host",
        "NoDisplay=false",
        "X-GNOME-Autostart-enabled=true",
    };
    QByteArray text;
    for (const QByteArray& line : lines) {
        text += line + '\n';
    }
    return text;
}

bool isEnabledEntryFor(const QByteArray& text, const QString& programLine) {
    const QHash<QByteArray, QByteArray> keys = mainGroup(text);
    // An absent key reads as an empty value, so an entry with neither Hidden nor the GNOME key
    // counts as enabled.
    return keys.value("Exec") == programLine.toUtf8() && keys.value("Hidden") != "true" &&
           keys.value("X-GNOME-Autostart-enabled") != "false";
}

} // namespace zib::native
