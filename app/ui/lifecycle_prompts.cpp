#include "app/ui/lifecycle_prompts.h"

#include "app/ui/app_theme.h"

#include <QCheckBox>
#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zib {

namespace {

// Text that a button or box shows as written: a single '&' would mark the
// next character as its keyboard shortcut instead of showing.
QString shownAsWritten(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A session's title comes from the program in it: at most this many
// characters of it are shown.
constexpr qsizetype kMaxShownSessionTitle = 80;

QString shortened(const QString& text, qsizetype length) {
    return text.size() <= length ? text : text.left(length - 1) + QChar(0x2026);
}

} // namespace

PromptDialog::PromptDialog(const QString& title, const QString& text, const QString& confirmText,
                           bool destructive, Focus initialFocus, const QString& checkBoxText, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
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
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, &QDialog::accept);
    QPushButton* focused = initialFocus == Focus::cancel ? _cancel : _confirm;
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

std::unique_ptr<PromptDialog> PromptDialog::quitWarning(int sessionCount, QWidget* parent) {
    const QString title =
        QStringLiteral("Quit ZIB and end %1 terminal %2?")
            .arg(sessionCount)
            .arg(sessionCount == 1 ? QStringLiteral("session") : QStringLiteral("sessions"));
    return std::unique_ptr<PromptDialog>(new PromptDialog(
        title, QStringLiteral("Running shells, commands, and agents in ZIB Terminal will stop."),
        QStringLiteral("Quit & End Sessions"), true, Focus::cancel, {}, parent));
}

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

namespace {

// Opens the dialog window-modal and yields whether it was accepted.
QCoro::Task<bool> answerOf(PromptDialog& dialog) {
    dialog.open();
    const int result = co_await qCoro(&dialog, &QDialog::finished);
    co_return result == QDialog::Accepted;
}

} // namespace

QCoro::Task<bool> showQuitWarning(int sessionCount, QWidget* parent) {
    const auto dialog = PromptDialog::quitWarning(sessionCount, parent);
    co_return co_await answerOf(*dialog);
}

QCoro::Task<CloseNoticeAnswer> showCloseWindowNotice(QWidget* parent) {
    const auto dialog = PromptDialog::closeWindowNotice(parent);
    const bool proceed = co_await answerOf(*dialog);
    co_return CloseNoticeAnswer{proceed, dialog->checkBox()->isChecked()};
}

QCoro::Task<bool> showEndSessionConfirmation(QString sessionTitle, QWidget* parent) {
    const auto dialog = PromptDialog::endSessionConfirmation(sessionTitle, parent);
    co_return co_await answerOf(*dialog);
}

} // namespace zib
