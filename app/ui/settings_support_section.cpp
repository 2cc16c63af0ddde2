/*
 * Fills the Support and About tabs and runs their slow actions as coroutines. A click spawns a
 * coroutine that calls into the shared environment, waits, and then writes the outcome to the
 * widgets. The tab may be deleted during a wait, so each coroutine takes a weak pointer to _alive
 * before its first wait and touches members again only while that pointer has not expired. What
 * must be used between waits without such a check is copied into a local first.
 */
#include "app/ui/settings_support_section.h"

#include "app/core/log_service.h"
#include "app/ui/app_icon.h"
#include "app/ui/app_theme.h"
#include "app/ui/busy_spinner.h"
#include "app/ui/settings_blocks.h"
#include "app/ui/symbol_icon.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zib {

namespace {

constexpr int kSectionSpacing = 20;
constexpr int kHeaderSpacing = 6;
constexpr int kRowPadding = 16;
constexpr int kLinkIconSize = 14;
constexpr int kAppIconSize = 64;
constexpr int kTitleTextSize = 20;
constexpr int kCheckSpinnerSize = 16;

const QString kCopyLogs = QStringLiteral("Copy Logs");
const QString kCopied = QStringLiteral("Copied!");
const QString kSendFeedback = QStringLiteral("Send Feedback");
const QString kCheckForUpdates = QStringLiteral("Check for Updates...");

QVBoxLayout* sectionLayout(QWidget* section) {
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kHeaderSpacing);
    return layout;
}

} // namespace

SupportSection::SupportSection(std::shared_ptr<const SettingsEnvironment> environment, QWidget* parent)
    : QWidget(parent)
    , _environment(std::move(environment)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSectionSpacing);

    auto* logs = new QWidget(this);
    auto* logsLayout = sectionLayout(logs);
    logsLayout->addWidget(new SectionHeader(QStringLiteral("Diagnostic Logs"), logs));
    auto* logsCard = new Card(logs);
    // Shows "0 B" until the readLogSize started at the end of the constructor delivers the real
    // size.
    _size = new QLabel(SettingsView::_formatBytes(0));
    _size->setTextFormat(Qt::PlainText);
    _size->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(AppTheme::secondaryText.name()));
    logsCard->addRow(new CardRow(QStringLiteral("Log Size"), _size));
    auto* actions = new CardRow;
    auto* actionsLayout = new QHBoxLayout(actions);
    actionsLayout->setContentsMargins(kRowPadding, 8, kRowPadding, 8);
    _copy = new QPushButton(kCopyLogs, actions);
    _copy->setObjectName(QLatin1String(AppTheme::outlinedButton));
    _clear = new QPushButton(QStringLiteral("Clear"), actions);
    _clear->setObjectName(QLatin1String(AppTheme::outlinedButton));
    // "Copied!" takes the place of "Copy Logs" without moving "Clear".
    _copy->setMinimumWidth(_copy->sizeHint().width());
    actionsLayout->addWidget(_copy);
    actionsLayout->addWidget(_clear);
    actionsLayout->addStretch();
    logsCard->addRow(actions);
    logsLayout->addWidget(logsCard);
    logsLayout->addWidget(
        settingsNote(QStringLiteral("Copy logs to share with the developer for troubleshooting."), logs));
    layout->addWidget(logs);

    auto* feedback = new QWidget(this);
    auto* feedbackLayout = sectionLayout(feedback);
    feedbackLayout->addWidget(new SectionHeader(QStringLiteral("Feedback"), feedback));
    auto* feedbackCard = new Card(feedback);
    _feedback = new RowButton(kSendFeedback);
    auto* rowLayout = new QHBoxLayout(_feedback);
    rowLayout->setContentsMargins(kRowPadding, 0, kRowPadding, 0);
    auto* label = new QLabel(kSendFeedback, _feedback);
    rowLayout->addWidget(label, 1);
    rowLayout->addWidget(
        new SymbolIconLabel(SymbolIcon::externalLink, AppTheme::secondaryText, kLinkIconSize, _feedback));
    _feedback->adoptChildren();
    feedbackCard->addRow(_feedback);
    feedbackLayout->addWidget(feedbackCard);
    feedbackLayout->addWidget(
        settingsNote(QStringLiteral("Report bugs, request features, or share your thoughts."), feedback));
    layout->addWidget(feedback);
    layout->addStretch();

    connect(_copy, &QPushButton::clicked, this, [this] { spawn(copyLogs()); });
    connect(_clear, &QPushButton::clicked, this, [this] { spawn(clearLogs()); });
    connect(_feedback, &QAbstractButton::clicked, this, [this] { sendFeedback(); });
    // The size is read when the tab is built and again after "Clear", not continuously.
    // SettingsView builds a new section on each tab change, so coming back to the tab also
    // refreshes it.
    spawn(readLogSize());
}

SupportSection::~SupportSection() {
    // _alive is the only strong reference, so this expires the weak pointers held by waiting
    // coroutines before any member is destroyed.
    _alive.reset();
}

QCoro::Task<void> SupportSection::readLogSize() {
    const std::weak_ptr<bool> alive = _alive;
    auto reading = _environment->logs->getLogSize();
    const qint64 size = co_await reading;
    if (alive.expired()) {
        co_return;
    }
    _logSize = size;
    _size->setText(SettingsView::_formatBytes(size));
}

// The button stays enabled while "Copied!" shows, so several of these can overlap. Each successful
// copy takes a new generation number, and only the newest may restore the label. With presses
// whose copies finish at 0 ms and 1500 ms, the first wakes at 2000 ms, finds generation 2 instead
// of its own 1 and leaves the label alone; the second restores it at 3500 ms.
QCoro::Task<void> SupportSection::copyLogs() {
    const std::weak_ptr<bool> alive = _alive;
    auto copying = _environment->logs->copyToClipboard();
    const bool copied = co_await copying;
    if (alive.expired() || !copied) { // without a clipboard nothing was copied
        co_return;
    }
    const int generation = ++_copyGeneration;
    showCopied(true);
    co_await _environment->delay(kCopiedShownFor);
    // The expiry test has to come first: _copyGeneration is a member and must not be read once the
    // section is gone.
    if (alive.expired() || generation != _copyGeneration) {
        co_return;
    }
    showCopied(false);
}

QCoro::Task<void> SupportSection::clearLogs() {
    const std::weak_ptr<bool> alive = _alive;
    // Keeps the environment alive for the second wait, which starts without checking whether the
    // section still exists. Leaving the tab therefore does not stop the clearing; only the refresh
    // of the size is dropped.
    const auto environment = _environment;
    auto clearing = environment->logs->clearLogs();
    co_await clearing;
    co_await environment->delay(kPauseAfterClear);
    if (alive.expired()) {
        co_return;
    }
    // The label keeps the old size until the pause is over, then readLogSize stores and shows the
    // new one. It takes its own weak pointer, so deletion during this last wait is covered too.
    co_await readLogSize();
}

void SupportSection::sendFeedback() {
    // Dereferenced unchecked, so feedbackUrl must hold a value. SettingsView guarantees that by
    // running withDefaults before it creates a section.
    const QUrl address = *_environment->feedbackUrl;
    // A failure to open the browser is only logged; the page itself shows nothing.
    if (!_environment->openUrl(address)) {
        hlog(QStringLiteral("Could not open the feedback form: ") + address.toString());
    }
}

void SupportSection::showCopied(bool copied) {
    _copied = copied;
    _copy->setText(copied ? kCopied : kCopyLogs);
}

AboutSection::AboutSection(std::shared_ptr<const SettingsEnvironment> environment, QWidget* parent)
    : QWidget(parent)
    , _environment(std::move(environment)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 24, 0, 0);
    layout->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(appIconPixmap(kAppIconSize));
    icon->setFixedSize(kAppIconSize, kAppIconSize);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = new QLabel(QStringLiteral("ZIB Host"), this);
    QFont titleFont = name->font();
    titleFont.setPixelSize(kTitleTextSize);
    titleFont.setBold(true);
    name->setFont(titleFont);
    name->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: bold;").arg(kTitleTextSize));
    layout->addWidget(name, 0, Qt::AlignHCenter);
    // A missing version is shown as an empty one, and an empty build number drops the parentheses:
    // "2.1" and "57" give "Version 2.1 (57)", "2.1" alone gives "Version 2.1".
    _version = new QLabel(versionText(_environment->version.value_or(QString()), _environment->build), this);
    _version->setTextFormat(Qt::PlainText);
    _version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _version->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::secondaryText.name()));
    layout->addWidget(_version, 0, Qt::AlignHCenter);
    auto* tagline = new QLabel(QStringLiteral("Remote desktop for mobile"), this);
    tagline->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::secondaryText.name()));
    layout->addWidget(tagline, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    _check = new QPushButton(kCheckForUpdates, this);
    _check->setObjectName(QLatin1String(AppTheme::outlinedButton));
    // Fixes the least width while the full label is set. showChecking empties the text, and
    // without this the button could shrink around the spinner.
    _check->setMinimumWidth(_check->sizeHint().width());
    layout->addWidget(_check, 0, Qt::AlignHCenter);
    // The spinner is a child of the button but in no layout, so showChecking has to position it by
    // hand.
    _spinner = new BusySpinner(kCheckSpinnerSize, _check);
    _spinner->hide();
    layout->addStretch();
    connect(_check, &QPushButton::clicked, this, [this] { spawn(checkForUpdates()); });
}

AboutSection::~AboutSection() {
    _alive.reset();
}

QString AboutSection::versionText(const QString& version, const QString& build) {
    QString text = QStringLiteral("Version ") + version;
    if (!build.isEmpty()) {
        text += QStringLiteral(" (") + build + QLatin1Char(')');
    }
    return text;
}

QString AboutSection::version() const {
    return _version->text();
}

QCoro::Task<void> AboutSection::checkForUpdates() {
    // One check at a time. QCoro tasks start running at once, so showChecking sets the flag before
    // the click handler returns, and a further call ends here.
    if (_checking) {
        co_return;
    }
    const std::weak_ptr<bool> alive = _alive;
    const auto environment = _environment;
    showChecking(true);
    auto checking = environment->checkForUpdates();
    co_await checking;
    // Keeps the spinner up for this pause after the check ends, so a check that finishes at once
    // still shows visibly.
    co_await environment->delay(kPauseAfterCheck);
    if (alive.expired()) {
        co_return;
    }
    showChecking(false);
}

void AboutSection::showChecking(bool checking) {
    _checking = checking;
    _check->setEnabled(!checking);
    _check->setText(checking ? QString() : kCheckForUpdates);
    // Centred anew on each change because the layout may have resized the button since. A button
    // 120 pixels wide with a 16 pixel spinner gives x = (120 - 16) / 2 = 52.
    _spinner->move((_check->width() - _spinner->width()) / 2, (_check->height() - _spinner->height()) / 2);
    _spinner->setVisible(checking);
}

} // namespace zib
