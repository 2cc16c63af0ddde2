/*
 * Handles a broken host identity on the terminal, without a window. problemReport builds the lines
 * for a start that failed, while resetIdentity runs the whole dialogue: check the terminal, load,
 * report, ask, reset. All input and output goes through the functions of Console, so the dialogue
 * does not touch the standard streams itself. Each way out of the dialogue before the reset leaves
 * the stored identity to what loading made of it.
 */
#include "app/identity_recovery_console.h"

#include "app/identity/device_storage.h"
#include "app/ui/identity_recovery_texts.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace zib {

namespace {

using Texts = IdentityRecoveryTexts;

const QString kRetryCommand = QStringLiteral("zib-host");
const QString kResetCommand = QStringLiteral("zib-host --reset-identity");

// The line goes out as UTF-8. The flush makes the question visible before readLine blocks, and
// keeps output and error lines in order when both go to the same place.
void writeLine(std::FILE* stream, const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, bytes.size(), stream);
    std::fflush(stream);
}

QString problemLine(const IdentityKeyException& exception) {
    return QStringLiteral("Host identity problem: ") + Texts::summary(exception.problem()) +
           QStringLiteral(". ") + exception.text();
}

// Spaces and case are ignored, but the whole answer has to match: " YES " counts, "yes please"
// does not.
bool isYes(const QString& answer) {
    const QString word = answer.trimmed().toLower();
    return word == QLatin1String("yes") || word == QLatin1String("y");
}

} // namespace

Console Console::standard() {
    Console console;
    console.print = [](const QString& line) { writeLine(stdout, line); };
    console.printError = [](const QString& line) { writeLine(stderr, line); };
    console.inputIsTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };
    console.readLine = []() -> std::optional<QString> {
        std::string line;
        // Fails only when nothing more can be read; a last line without a newline is still
        // returned. An empty line is an empty answer, which differs from none.
        if (!std::getline(std::cin, line)) {
            return std::nullopt;
        }
        return QString::fromStdString(line);
    };
    return console;
}

namespace identity_console {

QStringList problemReport(const IdentityKeyException& exception, int pairedCount) {
    QStringList lines{
        problemLine(exception),
        Texts::title + QStringLiteral(" (") + Texts::pairedSummary(pairedCount).toLower() +
            QStringLiteral("). ") + Texts::consequence,
        QStringLiteral("To try again once the cause is fixed, run: ") + kRetryCommand,
    };
    // The report has three lines, and a fourth only for problems where a reset is on offer.
    if (Texts::offersReset(exception.problem())) {
        lines.append(QStringLiteral("To reset the identity instead, run: ") + kResetCommand +
                     QStringLiteral(" (") + Texts::resetText(pairedCount) + QLatin1Char(')'));
    }
    return lines;
}

QCoro::Task<int> resetIdentity(DeviceStorage& storage, Console console) {
    // Checked before storage is touched, so a run from a script or a pipe cannot load or change
    // anything.
    if (!console.inputIsTerminal()) {
        console.printError(
            kResetCommand +
            QStringLiteral(" asks before it resets, and standard input is not a terminal: nothing "
                           "was reset. Run it in a terminal."));
        co_return kIdentityProblemExitStatus;
    }
    // The problem is copied out of the handler because the steps that follow await, which C++ does
    // not allow inside a catch block. Exceptions other than IdentityKeyException are not held here
    // and leave through the returned task.
    std::optional<IdentityKeyException> problem;
    try {
        auto loading = storage.initialize();
        co_await loading;
    } catch (const IdentityKeyException& e) {
        problem = e;
    }
    if (!problem) {
        console.print(QStringLiteral("The host identity loads without a problem: nothing to reset."));
        co_return 0;
    }
    console.print(problemLine(*problem));
    // This test comes before the question, so the user is not asked to agree to a reset that would
    // be refused.
    if (!Texts::offersReset(problem->problem())) {
        console.printError(
            QStringLiteral("A reset has to keep the old key as a backup, so it needs the key store "
                           "to be readable: nothing was reset. Fix access to it, then run ") +
            kRetryCommand + QStringLiteral(" again."));
        co_return kIdentityProblemExitStatus;
    }
    console.print(Texts::resetQuestion + QLatin1Char(' ') + Texts::resetText(Texts::pairedCount(storage)));
    console.print(QStringLiteral("Type \"yes\" to reset, anything else to cancel:"));
    const std::optional<QString> answer = console.readLine();
    // The end of the input cancels just as any other answer than yes does, so a closed terminal
    // cannot confirm a reset.
    if (!answer || !isYes(*answer)) {
        console.print(QStringLiteral("Cancelled: nothing was reset."));
        co_return kIdentityProblemExitStatus;
    }
    // An identity problem is reported with its summary, other exceptions with their bare text.
    // Both end in the same exit status, so the caller cannot tell them from a cancelled reset by
    // the status.
    try {
        auto resetting = storage.resetIdentity();
        co_await resetting;
    } catch (const IdentityKeyException& e) {
        console.printError(QStringLiteral("The reset failed. ") + problemLine(e));
        co_return kIdentityProblemExitStatus;
    } catch (const std::exception& e) {
        console.printError(QStringLiteral("The reset failed: ") + QString::fromUtf8(e.what()));
        co_return kIdentityProblemExitStatus;
    }
    console.print(QStringLiteral("The host identity was reset. Run ") + kRetryCommand +
                  QStringLiteral(" to start with a new identity, then pair your phones again."));
    co_return 0;
}

} // namespace identity_console

} // namespace zib
