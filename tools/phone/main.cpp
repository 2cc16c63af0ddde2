// zib-phone: the phone side of the host's protocols, on the command line.
//
//   zib-phone [--state DIR] [--server URL] [--timeout SECONDS] COMMAND ...
//
// Terminals: pair, ping, connect, terminals, shell. Desktop: screenshot,
// click, move, scroll, key, type, windows, focus, fit, watch. See --help.

#include "tools/phone/desktop_messages.h"
#include "tools/phone/diagnostics_log.h"
#include "tools/phone/phone_commands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

namespace {

using nlohmann::json;
using zibphone::DesktopArgumentError;
using zibphone::screenFraction;

// Put in front of a negative number on the command line so that the parser
// takes "-120" for an argument (a scroll delta) rather than an option.
const QString kNegativeMark = QStringLiteral("\x01");

const char* const kCommands =
    "Commands:\n"
    "  pair CODE                 pair with the host showing CODE\n"
    "  ping                      check that the paired host answers\n"
    "  connect                   open the host's channels and decode its video\n"
    "  terminals                 list the host's terminal sessions\n"
    "  shell [COMMAND]           use a host terminal session here (--sid N, --new)\n"
    "  screenshot FILE.png       save the host's screen as decoded (--wait-frames N)\n"
    "  click X Y                 click at X Y (--right, --double)\n"
    "  move X Y                  move the pointer to X Y\n"
    "  scroll DX DY              turn the wheel, 120 a notch, up and left positive (--at X,Y)\n"
    "  key KEY...                press keys in turn: Return, a, F5, ctrl+c, alt+Tab\n"
    "  type TEXT...              type the text (words joined by spaces) at the focused window\n"
    "  windows                   list the host's windows: id (* focused), application, title, bounds\n"
    "  focus ID                  focus a window\n"
    "  fit ID [X Y W H]          fit a window to a region (default the whole screen)\n"
    "  watch                     print video statistics once a second (--seconds S)\n"
    "X, Y, W and H are fractions of the host's screen, 0 to 1 from the top left.\n"
    "Exit status: 0 done, 1 failed, 2 bad command line.";

// Turns a failure anywhere in a command into a message and exit status 1.
QCoro::Task<int> guarded(QCoro::Task<int> command) {
    try {
        co_return co_await command;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zib-phone: %s\n", e.what());
        co_return 1;
    }
}

[[noreturn]] void usageError(const QString& message) {
    std::fprintf(stderr, "zib-phone: %s\n", message.toUtf8().constData());
    std::exit(2);
}

double number(const QString& text, const char* name) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        throw DesktopArgumentError(std::string(name) + " must be a number, not \"" + text.toStdString() + "\"");
    }
    return value;
}

// The command-line arguments with negative numbers marked (see kNegativeMark).
QStringList markedArguments(const QStringList& arguments) {
    static const QRegularExpression negative(QStringLiteral("^-[0-9.]+$"));
    QStringList marked;
    for (const QString& argument : arguments) {
        marked << (negative.match(argument).hasMatch() ? kNegativeMark + argument : argument);
    }
    return marked;
}

} // namespace

int main(int argc, char** argv) {
    ::umask(077); // the state folder holds the phone's private key
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zib-phone"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The phone side of ZIB Host on the command line.\n\n") +
                                     QLatin1String(kCommands));
    parser.addHelpOption();
    const QCommandLineOption state(QStringLiteral("state"), QStringLiteral("State folder."),
                                   QStringLiteral("DIR"), zibphone::PhoneState::defaultFolder());
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Signaling server base URL (default: ZIB_SERVER_URL)."),
                                    QStringLiteral("URL"), qEnvironmentVariable("ZIB_SERVER_URL").trimmed());
    const QCommandLineOption name(QStringLiteral("name"),
                                  QStringLiteral("This phone's name, when pairing first."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Seconds to wait for the host."),
                                     QStringLiteral("SECONDS"), QStringLiteral("10"));
    const QCommandLineOption frames(QStringLiteral("frames"),
                                    QStringLiteral("connect: video frames to decode before succeeding."),
                                    QStringLiteral("N"), QStringLiteral("30"));
    const QCommandLineOption sid(
        QStringLiteral("sid"),
        QStringLiteral("shell: the terminal session to attach to (default: the first)."),
        QStringLiteral("N"));
    const QCommandLineOption create(
        QStringLiteral("new"),
        QStringLiteral("shell: create a session running COMMAND (default: your shell)."));
    const QCommandLineOption waitFrames(
        QStringLiteral("wait-frames"),
        QStringLiteral("screenshot: video frames to decode first, so that the encoder has settled."),
        QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption right(QStringLiteral("right"), QStringLiteral("click: the right button."));
    const QCommandLineOption twice(QStringLiteral("double"), QStringLiteral("click: a double click."));
    const QCommandLineOption at(QStringLiteral("at"),
                                QStringLiteral("scroll: where the pointer is, as fractions."),
                                QStringLiteral("X,Y"), QStringLiteral("0.5,0.5"));
    const QCommandLineOption seconds(QStringLiteral("seconds"),
                                     QStringLiteral("watch: stop after S seconds (default: when interrupted)."),
                                     QStringLiteral("S"));
    parser.addOptions({state, server, name, timeout, frames, sid, create, waitFrames, right, twice, at, seconds});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("One of the commands above."));
    parser.process(markedArguments(app.arguments()));

    QStringList args;
    for (QString argument : parser.positionalArguments()) {
        args << (argument.startsWith(kNegativeMark) ? argument.mid(kNegativeMark.size()) : argument);
    }
    const QString command = args.value(0);
    const qsizetype operands = args.size() - 1;
    const auto wants = [&](const char* which, qsizetype least, qsizetype most) {
        return command == QLatin1String(which) && operands >= least && operands <= most;
    };
    const bool known = wants("pair", 1, 1) || wants("ping", 0, 0) || wants("connect", 0, 0) ||
                       wants("terminals", 0, 0) ||
                       (wants("shell", 0, 1) && (operands == 0 || parser.isSet(create)) &&
                        !(parser.isSet(create) && parser.isSet(sid))) ||
                       wants("screenshot", 1, 1) || wants("click", 2, 2) || wants("move", 2, 2) ||
                       wants("scroll", 2, 2) || wants("key", 1, 64) || wants("type", 1, 1 << 16) ||
                       wants("windows", 0, 0) || wants("focus", 1, 1) ||
                       (wants("fit", 1, 5) && (operands == 1 || operands == 5)) || wants("watch", 0, 0);
    if (!known) {
        parser.showHelp(2);
    }
    if (parser.isSet(right) && parser.isSet(twice)) {
        usageError(QStringLiteral("click takes --right or --double, not both"));
    }
    if (parser.value(server).isEmpty()) {
        usageError(QStringLiteral("no server: pass --server URL or set ZIB_SERVER_URL"));
    }
    int status = 1;
    try {
        zibphone::PhoneState phoneState(parser.value(state));
        zibphone::DiagnosticsLog::install(QDir(parser.value(state)).filePath(QStringLiteral("zib-phone.log")));
        const auto wait =
            std::chrono::milliseconds(static_cast<long>(parser.value(timeout).toDouble() * 1000));
        const QString url = parser.value(server);
        std::optional<QCoro::Task<int>> run;
        try {
            if (command == QLatin1String("pair")) {
                run = zibphone::pair(phoneState, url, args.value(1), parser.value(name));
            } else if (command == QLatin1String("ping")) {
                run = zibphone::ping(phoneState, url, wait);
            } else if (command == QLatin1String("connect")) {
                run = zibphone::connect(phoneState, url, wait, parser.value(frames).toULongLong());
            } else if (command == QLatin1String("terminals")) {
                run = zibphone::terminals(phoneState, url, wait);
            } else if (command == QLatin1String("shell")) {
                zibphone::ShellOptions shellOptions;
                shellOptions.create = parser.isSet(create);
                shellOptions.command = args.value(1).toStdString();
                if (parser.isSet(sid)) {
                    bool ok = false;
                    shellOptions.sid = parser.value(sid).toInt(&ok);
                    if (!ok) {
                        parser.showHelp(2);
                    }
                }
                run = zibphone::shell(phoneState, url, wait, std::move(shellOptions));
            } else if (command == QLatin1String("screenshot")) {
                run = zibphone::screenshot(phoneState, url, wait, args.value(1),
                                           parser.value(waitFrames).toULongLong());
            } else if (command == QLatin1String("watch")) {
                std::optional<std::chrono::seconds> duration;
                if (parser.isSet(seconds)) {
                    duration = std::chrono::seconds(static_cast<long>(number(parser.value(seconds), "S")));
                }
                run = zibphone::watch(phoneState, url, wait, duration);
            } else if (command == QLatin1String("windows")) {
                run = zibphone::windows(phoneState, url, wait);
            } else if (command == QLatin1String("focus")) {
                run = zibphone::focus(phoneState, url, wait, args.value(1));
            } else if (command == QLatin1String("fit")) {
                zib::protocol::WindowBounds region{0.0, 0.0, 1.0, 1.0};
                if (operands == 5) {
                    region = {screenFraction(args[2], "X"), screenFraction(args[3], "Y"),
                              screenFraction(args[4], "W"), screenFraction(args[5], "H")};
                }
                zibphone::fitMessage(args.value(1), region.x, region.y, region.width, region.height);
                run = zibphone::fit(phoneState, url, wait, args.value(1), region);
            } else {
                std::vector<json> messages;
                if (command == QLatin1String("click")) {
                    const auto kind = parser.isSet(right)   ? zibphone::ClickKind::right
                                      : parser.isSet(twice) ? zibphone::ClickKind::doubleLeft
                                                            : zibphone::ClickKind::left;
                    messages = zibphone::clickMessages(screenFraction(args[1], "X"), screenFraction(args[2], "Y"),
                                                       kind);
                } else if (command == QLatin1String("move")) {
                    messages = {zibphone::moveMessage(screenFraction(args[1], "X"), screenFraction(args[2], "Y"))};
                } else if (command == QLatin1String("scroll")) {
                    const QStringList point = parser.value(at).split(QLatin1Char(','));
                    if (point.size() != 2) {
                        throw DesktopArgumentError("--at takes X,Y");
                    }
                    messages = {zibphone::scrollMessage(screenFraction(point[0], "X"),
                                                        screenFraction(point[1], "Y"), number(args[1], "DX"),
                                                        number(args[2], "DY"))};
                } else if (command == QLatin1String("key")) {
                    for (const QString& combination : args.mid(1)) {
                        const auto keys = zibphone::keyMessages(combination);
                        messages.insert(messages.end(), keys.begin(), keys.end());
                    }
                } else {
                    messages = {zibphone::typeMessage(args.mid(1).join(QLatin1Char(' ')))};
                }
                run = zibphone::sendInput(phoneState, url, wait, std::move(messages));
            }
        } catch (const DesktopArgumentError& e) {
            usageError(QString::fromUtf8(e.what()));
        }
        // Queued: a command that ends before the event loop runs (one that
        // fails at once) still ends it.
        QCoro::connect(guarded(std::move(*run)), &app, [&app, &status](int result) {
            status = result;
            QMetaObject::invokeMethod(&app, [result] { QCoreApplication::exit(result); }, Qt::QueuedConnection);
        });
        app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zib-phone: %s\n", e.what());
        return 1;
    }
    return status;
}
