/*
 * Builds the application's confirmation dialogs and offers each as a coroutine that yields the
 * user's answer. One constructor does the layout, static factories supply wording, button style
 * and initial focus, and the show functions hand the result to a shared helper. That helper opens
 * the dialog, waits for it to finish or be destroyed, and then deletes it. Dismissing a dialog
 * counts as a no.
 */
#include "app/ui/lifecycle_prompts.h"

#include "app/ui/app_theme.h"
#include "app/ui/identity_recovery_texts.h"
#include "app/ui/shown_text.h"
#include "async/future.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zib {

namespace {

// Text that a button or box shows as written: a single '&' would mark the
// next character as its keyboard shortcut instead of showing.
QString shownAsWritten(QString text) {
    // "Quit & End Sessions" becomes "Quit && End Sessions", which Qt draws with a single
    // ampersand.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A session's title comes from the program in it: at most this many
// characters of it are shown.
constexpr qsizetype kMaxShownSessionTitle = 80;

} // namespace

PromptDialog::PromptDialog(const QString& title, const QString& text, const QString& confirmText,
                           bool destructive, Focus initialFocus, const QString& checkBoxText, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    // Applies when the dialog is shown by other means; open(), used below, makes it modal to its
    // parent window instead.
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(10);
    // Titles may carry a program's text: shown as written, never as markup.
    _title = new QLabel(title, this);
    _title->setTextFormat(Qt::PlainText);
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    _title->setWordWrap(true);
    layout->addWidget(_title);
    _text = new QLabel(text, this);
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    layout->addWidget(_text);
    // An empty text means no box, and the answer's checked flag is then false.
    if (!checkBoxText.isEmpty()) {
        // The box and its label both toggle it.
        _checkBox = new QCheckBox(shownAsWritten(checkBoxText), this);
        layout->addWidget(_checkBox);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    _cancel = new QPushButton(QStringLiteral("Cancel"), this);
    _cancel->setObjectName(QLatin1String(AppTheme::textButton));
    _confirm = new QPushButton(shownAsWritten(confirmText), this);
    if (destructive) {
        _confirm->setObjectName(QLatin1String(AppTheme::destructiveButton));
    }
    buttons->addWidget(_cancel);
    buttons->addWidget(_confirm);
    layout->addLayout(buttons);
    // Both buttons end the dialog through QDialog's own result, so the finished signal reports
    // them, and Escape as a rejection, in the same way.
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, &QDialog::accept);
    QPushButton* focused = initialFocus == Focus::cancel ? _cancel : _confirm;
    // Push buttons in a dialog are auto-default, so the one that gains the focus would take over
    // Enter. Clearing this on both keeps Enter on the button chosen by the initial focus.
    _cancel->setAutoDefault(false);
    _confirm->setAutoDefault(false);
    focused->setDefault(true);
    focused->setFocus();
}

QString PromptDialog::title() const {
    return _title->text();
}

QString PromptDialog::text() const {
    return _text->text();
}

// The number picks the noun: 1 gives "end 1 terminal session?", 3 gives "end 3 terminal
// sessions?". Enter cancels. The returned pointer owns a dialog that also has a parent, so
// ownership must be released before that parent can delete it.
std::unique_ptr<PromptDialog> PromptDialog::quitWarning(int sessionCount, QWidget* parent) {
    const QString title =
        QStringLiteral("Quit ZIB and end %1 terminal %2?")
            .arg(sessionCount)
            .arg(sessionCount == 1 ? QStringLiteral("session") : QStringLiteral("sessions"));
    return std::unique_ptr<PromptDialog>(new PromptDialog(
        title, QStringLiteral("Running shells, commands, and agents in ZIB Terminal will stop."),
        QStringLiteral("Quit & End Sessions"), true, Focus::cancel, {}, parent));
}

// Unlike the other prompts here, this one confirms something harmless: Enter accepts, the button
// has no destructive style, and a check box is offered.
std::unique_ptr<PromptDialog> PromptDialog::closeWindowNotice(QWidget* parent) {
    return std::unique_ptr<PromptDialog>(new PromptDialog(
        QStringLiteral("Keep terminal sessions running?"),
        QStringLiteral(
            "Closing this window keeps your terminal sessions running and available from ZIB and your "
            "paired devices."),
        QStringLiteral("Keep Running"), false, Focus::confirm, QStringLiteral("Don\u2019t show this again"),
        parent));
}

std::unique_ptr<PromptDialog> PromptDialog::endSessionConfirmation(const QString& sessionTitle,
                                                                   QWidget* parent) {
    return std::unique_ptr<PromptDialog>(new PromptDialog(
        QStringLiteral("End \u201c%1\u201d?").arg(shortened(sessionTitle, kMaxShownSessionTitle)),
        QStringLiteral("This stops the shell and any commands or agents running in this terminal."),
        QStringLiteral("End Session"), true, Focus::cancel, {}, parent));
}

// Takes its wording from the recovery texts, so a count of 0 speaks of a new identity and not of
// phones to be removed.
std::unique_ptr<PromptDialog> PromptDialog::resetIdentityConfirmation(int pairedCount, QWidget* parent) {
    return std::unique_ptr<PromptDialog>(
        new PromptDialog(IdentityRecoveryTexts::resetQuestion, IdentityRecoveryTexts::resetText(pairedCount),
                         QStringLiteral("Reset"), true, Focus::cancel, {}, parent));
}

// Losing every pairing is not undone: Enter answers no.
std::unique_ptr<PromptDialog> PromptDialog::forgetPhonesConfirmation(int phoneCount, QWidget* parent) {
    const QString text =
        phoneCount == 1
            ? QStringLiteral(
                  "The paired phone will be forgotten and will need to be paired again to connect.")
            : QStringLiteral(
                  "All %1 paired phones will be forgotten and will need to be paired again to connect.")
                  .arg(phoneCount);
    return std::unique_ptr<PromptDialog>(new PromptDialog(QStringLiteral("Forget all paired phones?"), text,
                                                          QStringLiteral("Forget"), true, Focus::cancel, {},
                                                          parent));
}

namespace {

struct PromptAnswer {
    bool accepted = false;
    bool checked = false; // the dialog's check box, where it has one
};

// Opens the dialog window-modal and yields its answer. The dialog is its
// parent's child, so a parent that goes first deletes it while the question
// is open: that answers no, and the dialog is not deleted a second time here.
QCoro::Task<PromptAnswer> answerOf(std::unique_ptr<PromptDialog> created) {
    // Gives up the unique pointer's ownership before the dialog opens, leaving deletion to the
    // parent or to the end of this coroutine. The QPointer turns null if the parent gets there
    // first.
    const QPointer<PromptDialog> dialog = created.release();
    Completer<PromptAnswer> answered;
    QObject::connect(dialog, &QDialog::finished, dialog, [answered, dialog](int result) mutable {
        // The box is read while the dialog still exists, and also on a rejection, so checked can
        // be true where accepted is false.
        answered.complete(
            PromptAnswer{result == QDialog::Accepted, dialog->checkBox() && dialog->checkBox()->isChecked()});
    });
    // Captures no dialog, because its derived parts are already gone when this signal is sent. It
    // also fires on the delete below, but by then the answer has been copied out.
    QObject::connect(dialog, &QObject::destroyed,
                     [answered]() mutable { answered.complete(PromptAnswer{}); });
    // Returns at once instead of running a nested event loop, so both connections have to be in
    // place before it.
    dialog->open();
    const PromptAnswer answer = co_await answered.future();
    // Does nothing when the parent has already deleted the dialog, as the pointer is then null.
    delete dialog.data();
    co_return answer;
}

} // namespace

QCoro::Task<bool> showQuitWarning(int sessionCount, QWidget* parent) {
    const auto answer = co_await answerOf(PromptDialog::quitWarning(sessionCount, parent));
    co_return answer.accepted;
}

QCoro::Task<CloseNoticeAnswer> showCloseWindowNotice(QWidget* parent) {
    const auto answer = co_await answerOf(PromptDialog::closeWindowNotice(parent));
    // Passes on both values, so the caller learns of a ticked box even when the notice was
    // cancelled.
    co_return CloseNoticeAnswer{answer.accepted, answer.checked};
}

// Takes the title by value so that the coroutine frame holds its own copy, independent of how long
// the caller's string lives.
QCoro::Task<bool> showEndSessionConfirmation(QString sessionTitle, QWidget* parent) {
    const auto answer = co_await answerOf(PromptDialog::endSessionConfirmation(sessionTitle, parent));
    co_return answer.accepted;
}

// The recovery view uses this as its default question before a reset; a parent window closed and
// deleted meanwhile yields false.
QCoro::Task<bool> showResetIdentityConfirmation(int pairedCount, QWidget* parent) {
    const auto answer = co_await answerOf(PromptDialog::resetIdentityConfirmation(pairedCount, parent));
    co_return answer.accepted;
}

QCoro::Task<bool> showForgetPhonesConfirmation(int phoneCount, QWidget* parent) {
    const auto answer = co_await answerOf(PromptDialog::forgetPhonesConfirmation(phoneCount, parent));
    co_return answer.accepted;
}

} // namespace zib
