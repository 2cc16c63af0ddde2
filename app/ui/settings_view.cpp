/*
 * Hosts the settings page: the tabs, a scrolling column that holds one section at a time, and a
 * message floating over the bottom edge. The constructor completes the environment once and shares
 * it as const with the sections, which therefore need not handle unset functions. Choosing another
 * tab deletes the current section and builds a new one, so nothing kept in a section survives a
 * switch. The general section reports back through a callback that ends in showTransientMessage.
 */
#include "app/ui/settings_view.h"

#include "app/core/log_service.h"
#include "app/desktop/auto_update_service.h"
#include "app/desktop/launch_at_login_service.h"
#include "app/identity/device_storage.h"
#include "app/ui/app_theme.h"
#include "app/ui/lifecycle_prompts.h"
#include "app/ui/settings_blocks.h"
#include "app/ui/settings_general_section.h"
#include "app/ui/settings_support_section.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <stdexcept>

namespace zib {

namespace {

constexpr int kPagePadding = 24;
constexpr int kTabsToContent = 20;
constexpr int kMessageMargin = 16;
constexpr int kMessageMaxWidth = 480;
const QColor kMessageFill{0x3A, 0x3A, 0x3C};

constexpr qint64 kKilobyte = 1024;
constexpr qint64 kMegabyte = 1024 * 1024;

// Fills only what the caller left unset, so single services can be replaced one by one. The
// pairing service has no default and its absence throws. The default lambdas look up their shared
// service when called, not here.
SettingsEnvironment withDefaults(SettingsEnvironment e) {
    if (!e.pairing) {
        throw std::invalid_argument("The settings page needs the pairing service.");
    }
    if (!e.storage) {
        e.storage = &DeviceStorage::shared();
    }
    if (!e.logs) {
        e.logs = &LogService::shared();
    }
    if (!e.isLaunchAtLoginSupported) {
        e.isLaunchAtLoginSupported = [] { return LaunchAtLoginService::shared().isSupported(); };
    }
    if (!e.isLaunchAtLoginEnabled) {
        e.isLaunchAtLoginEnabled = [] { return LaunchAtLoginService::shared().isEnabled(); };
    }
    if (!e.setLaunchAtLoginEnabled) {
        e.setLaunchAtLoginEnabled = [](bool enabled) {
            return LaunchAtLoginService::shared().setEnabled(enabled);
        };
    }
    if (!e.checkForUpdates) {
        e.checkForUpdates = [] { return AutoUpdateService::shared().checkForUpdates(); };
    }
    if (!e.confirmForgetPhones) {
        e.confirmForgetPhones = showForgetPhonesConfirmation;
    }
    if (!e.openUrl) {
        e.openUrl = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
    }
    if (!e.delay) {
        e.delay = [](std::chrono::milliseconds duration) { return spawn(QCoro::sleepFor(duration)); };
    }
    if (!e.feedbackUrl) {
        e.feedbackUrl = SettingsView::feedbackUrl(QProcessEnvironment::systemEnvironment());
    }
    if (!e.version) {
        e.version = QCoreApplication::applicationVersion();
    }
    return e;
}

} // namespace

// Megabytes are the largest unit. 1023 gives "1023 B", 1536 gives "1.5 KB", 1572864 gives "1.5 MB"
// and 2 GiB gives "2048.0 MB".
QString SettingsView::_formatBytes(qint64 bytes) {
    if (bytes < kKilobyte) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    if (bytes >= kMegabyte) {
        return QString::number(static_cast<double>(bytes) / kMegabyte, 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(static_cast<double>(bytes) / kKilobyte, 'f', 1) + QStringLiteral(" KB");
}

QUrl SettingsView::feedbackUrl(const QProcessEnvironment& environment) {
    const QUrl chosen(environment.value(kFeedbackUrlVariable).trimmed(), QUrl::StrictMode);
    // The variable counts only as a well-formed https address with a host. Unset, blank, malformed
    // or plain http values all fall back to the default.
    if (chosen.isValid() && chosen.scheme() == QLatin1String("https") && !chosen.host().isEmpty()) {
        return chosen;
    }
    return QUrl(kDefaultFeedbackUrl);
}

SettingsView::SettingsView(SettingsEnvironment environment, QWidget* parent)
    : QWidget(parent)
    , _environment(std::make_shared<const SettingsEnvironment>(withDefaults(std::move(environment)))) {
    // The theme's background, over whatever the pane behind paints.
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, kPagePadding, 0, 0);
    layout->setSpacing(kTabsToContent);
    _tabs = new SectionTabs(this);
    _tabs->onSelect = [this](int index) { selectTab(index); };
    layout->addWidget(_tabs);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* centring = new QHBoxLayout(page);
    centring->setContentsMargins(kPagePadding, 0, kPagePadding, kPagePadding);
    auto* column = new QWidget(page);
    column->setMaximumWidth(kMaxContentWidth);
    _column = new QVBoxLayout(column);
    _column->setContentsMargins(0, 0, 0, 0);
    // The column takes the available width up to kMaxContentWidth; beyond that the two stretches
    // share the rest and keep it centred.
    centring->addStretch();
    centring->addWidget(column, 1);
    centring->addStretch();
    scroll->setWidget(page);
    layout->addWidget(scroll, 1);

    // Belongs to no layout, so it can overlap the content; placeTransientMessage sets its
    // geometry.
    _transient = new QLabel(this);
    _transient->setTextFormat(Qt::PlainText);
    _transient->setWordWrap(true);
    _transient->setAlignment(Qt::AlignCenter);
    _transient->setStyleSheet(
        QStringLiteral("background-color: %1; color: white; border-radius: 8px; padding: 10px 16px;")
            .arg(kMessageFill.name()));
    _transient->hide();

    // Has to come last: selectTab uses _tabs and _column, and the callback it hands to the general
    // section writes to _transient.
    selectTab(0);
}

SettingsView::~SettingsView() {
    // Stops a pending hideTransientMessageLater from touching this view. The section is a child
    // widget and is deleted only later, by the QWidget base, but it holds its own reference to the
    // environment.
    _alive.reset();
}

void SettingsView::selectTab(int index) {
    // Selecting the current tab again does nothing, so its section keeps its state. The test on
    // _section lets the first selection through while there is no section yet.
    if (index < 0 || index >= kTabCount || (_section && index == _selectedTab)) {
        return;
    }
    _selectedTab = index;
    _tabs->setSelected(index);
    // Deleted before the new one is built, so the old section's destructor has finished its
    // cleanup and two sections never coexist.
    delete _section;
    switch (index) {
    case 0:
        _section = new GeneralSection(
            _environment, [this](const QString& text) { showTransientMessage(text); }, this);
        break;
    case 1:
        _section = new SupportSection(_environment, this);
        break;
    default:
        _section = new AboutSection(_environment, this);
        break;
    }
    _column->addWidget(_section);
    _section->show();
}

void SettingsView::showTransientMessage(const QString& text) {
    _transient->setText(text);
    _transient->show();
    _transient->raise();
    // Placed after the text is set, because the height depends on how the new text wraps.
    placeTransientMessage();
    // Each message takes a new number. If a second one appears while the first is showing, the
    // first timer finds 2 instead of its own 1 and leaves the second its full time.
    spawn(hideTransientMessageLater(++_transientGeneration));
}

QString SettingsView::transientMessage() const {
    return _transient->isVisibleTo(this) ? _transient->text() : QString();
}

QCoro::Task<void> SettingsView::hideTransientMessageLater(int generation) {
    const std::weak_ptr<bool> alive = _alive;
    co_await _environment->delay(kTransientMessageTime);
    if (alive.expired() || generation != _transientGeneration) {
        co_return;
    }
    _transient->hide();
}

void SettingsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeTransientMessage();
}

void SettingsView::placeTransientMessage() {
    // A view 400 wide gives min(480, 400 - 32) = 368 with x = 16; a view 800 wide gives 480 with x
    // = 160. The bottom margin stays at 16 in both.
    const int width = qMin(kMessageMaxWidth, this->width() - 2 * kMessageMargin);
    const int height = _transient->heightForWidth(width);
    _transient->setGeometry((this->width() - width) / 2, this->height() - height - kMessageMargin, width,
                            height);
}

} // namespace zib
