// zib-phone: the phone side of the host's protocols, on the command line.
//
//   zib-phone [--state DIR] [--server URL] pair CODE [--name NAME]
//   zib-phone [--state DIR] [--server URL] ping [--timeout SECONDS]
//   zib-phone [--state DIR] [--server URL] connect [--timeout SECONDS] [--frames N]
//   zib-phone [--state DIR] [--server URL] terminals [--timeout SECONDS]
//   zib-phone [--state DIR] [--server URL] shell [--sid N | --new [COMMAND]] [--timeout SECONDS]

#include "tools/phone/diagnostics_log.h"
#include "tools/phone/phone_commands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <cstdio>
#include <sys/stat.h>

namespace {
// Turns a failure anywhere in a command into a message and exit status 1.
QCoro::Task<int> guarded(QCoro::Task<int> command) {
    try {
        co_return co_await command;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zib-phone: %s\n", e.what());
        co_return 1;
    }
}
} // namespace

int main(int argc, char** argv) {
    ::umask(077); // the state folder holds the phone's private key
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zib-phone"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The phone side of ZIB Host on the command line."));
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
    parser.addOptions({state, server, name, timeout, frames, sid, create});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("pair CODE | ping | connect | terminals | shell [COMMAND]"));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    const bool simple = command == QLatin1String("ping") || command == QLatin1String("connect") ||
                        command == QLatin1String("terminals");
    const bool known = (command == QLatin1String("pair") && args.size() == 2) ||
                       (simple && args.size() == 1) ||
                       (command == QLatin1String("shell") &&
                        (args.size() == 1 || (args.size() == 2 && parser.isSet(create))) &&
                        !(parser.isSet(create) && parser.isSet(sid)));
    if (!known) {
        parser.showHelp(2);
    }
    if (parser.value(server).isEmpty()) {
        std::fprintf(stderr, "zib-phone: no server: pass --server URL or set ZIB_SERVER_URL\n");
        return 2;
    }
    int status = 1;
    try {
        zibphone::PhoneState phoneState(parser.value(state));
        zibphone::DiagnosticsLog::install(QDir(parser.value(state)).filePath(QStringLiteral("zib-phone.log")));
        const auto wait =
            std::chrono::milliseconds(static_cast<long>(parser.value(timeout).toDouble() * 1000));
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
        auto run = command == QLatin1String("pair")
                       ? zibphone::pair(phoneState, parser.value(server), args.value(1), parser.value(name))
                   : command == QLatin1String("ping") ? zibphone::ping(phoneState, parser.value(server), wait)
                   : command == QLatin1String("terminals")
                       ? zibphone::terminals(phoneState, parser.value(server), wait)
                   : command == QLatin1String("shell")
                       ? zibphone::shell(phoneState, parser.value(server), wait, std::move(shellOptions))
                       : zibphone::connect(phoneState, parser.value(server), wait,
                                           parser.value(frames).toULongLong());
        QCoro::connect(guarded(std::move(run)), &app, [&status](int result) {
            status = result;
            QCoreApplication::exit(result);
        });
        app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zib-phone: %s\n", e.what());
        return 1;
    }
    return status;
}
