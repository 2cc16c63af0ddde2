#include "app/ui/terminal_sidebar.h"

#include "app/terminal/terminal_session_manager.h"
#include "app/ui/app_theme.h"
#include "app/ui/destination_row.h"
#include "app/ui/session_row.h"
#include "app/ui/sidebar_icon_button.h"
#include "app/ui/terminal_shortcuts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>

namespace zib {

namespace {

constexpr int kRailMargin = (TerminalSidebar::kCollapsedWidth - SidebarIconButton::kSize) / 2;
constexpr int kEdge = 6;
constexpr int kCaptionIndent = 12;
constexpr int kRowSpacing = 2;
constexpr int kDividerWidth = 1;

const QString kSettings = QStringLiteral("Settings");

// A sidebar button for one of the window's intents: its label, and as its
// tooltip the label with the intent's keys.
SidebarIconButton* intentButton(SidebarIcon icon, const QString& label, TerminalIntent intent,
                                QWidget* parent) {
    return new SidebarIconButton(icon, SidebarIconButton::kSize, label,
                                 TerminalShortcuts::withKeys(label, intent), parent);
}

} // namespace

TerminalSidebar::TerminalSidebar(TerminalSessionManager& manager, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , _manager(manager)
    , _callbacks(std::move(callbacks)) {
    _forms = new QStackedLayout(this);
    _forms->setContentsMargins(0, 0, kDividerWidth, 0); // the divider on the right edge stays visible
    _rail = makeRail();
    _panel = makePanel();
    _forms->addWidget(_rail);
    _forms->addWidget(_panel);
    for (SidebarIconButton* toggle : {_railToggle, _panelToggle}) {
        connect(toggle, &Pressable::clicked, this, [this] { _callbacks.toggle(); });
    }
    connect(_newSession, &Pressable::clicked, this, [this] { _callbacks.newSession(); });
    connect(_railSettings, &Pressable::clicked, this, [this] { _callbacks.openSettings(); });
    connect(_settings, &Pressable::clicked, this, [this] { _callbacks.openSettings(); });
    refresh(false, false);
}

QWidget* TerminalSidebar::makeRail() {
    auto* rail = new QWidget(this);
    auto* layout = new QVBoxLayout(rail);
    layout->setContentsMargins(kRailMargin, kRailMargin, kRailMargin, kRailMargin);
    _railToggle = intentButton(SidebarIcon::sidebar, QStringLiteral("Show Sidebar"),
                               TerminalIntent::toggleSidebar, rail);
    _railSettings = intentButton(SidebarIcon::settings, kSettings, TerminalIntent::openSettings, rail);
    layout->addWidget(_railToggle, 0, Qt::AlignHCenter);
    layout->addStretch();
    layout->addWidget(_railSettings, 0, Qt::AlignHCenter);
    return rail;
}

QWidget* TerminalSidebar::makePanel() {
    auto* panel = new QWidget(this);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(kCaptionIndent, kEdge, kEdge, kEdge);
    header->setSpacing(kRowSpacing);
    auto* caption = new QLabel(QStringLiteral("Terminals"), panel);
    caption->setProperty(AppTheme::secondaryLabel, true);
    _newSession =
        intentButton(SidebarIcon::plus, QStringLiteral("New Terminal"), TerminalIntent::newTerminal, panel);
    _panelToggle = intentButton(SidebarIcon::sidebar, QStringLiteral("Hide Sidebar"),
                                TerminalIntent::toggleSidebar, panel);
    header->addWidget(caption);
    header->addStretch();
    header->addWidget(_newSession);
    header->addWidget(_panelToggle);
    layout->addLayout(header);

    auto* scroller = new QScrollArea(panel);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setWidgetResizable(true);
    scroller->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget(scroller);
    _rowList = new QVBoxLayout(rows);
    _rowList->setContentsMargins(kEdge, 0, kEdge, 0);
    _rowList->setSpacing(kRowSpacing);
    _rowList->addStretch();
    scroller->setWidget(rows);
    layout->addWidget(scroller, 1);

    auto* divider = new QFrame(panel);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    layout->addWidget(divider);
    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(kEdge, kEdge, kEdge, kEdge);
    _settings =
        new DestinationRow(SidebarIcon::settings, kSettings,
                           TerminalShortcuts::withKeys(kSettings, TerminalIntent::openSettings), panel);
    footer->addWidget(_settings);
    layout->addLayout(footer);
    return panel;
}

SidebarIconButton* TerminalSidebar::toggleButton() const {
    return _collapsed ? _railToggle : _panelToggle;
}

void TerminalSidebar::refresh(bool collapsed, bool settingsShown) {
    _collapsed = collapsed;
    setFixedWidth(collapsed ? kCollapsedWidth : kExpandedWidth);
    _forms->setCurrentWidget(collapsed ? _rail : _panel);
    _railSettings->setSelected(settingsShown);
    _settings->setSelected(settingsShown);
    refreshRows(settingsShown);
}

void TerminalSidebar::refreshRows(bool settingsShown) {
    const auto active = _manager.activeSessionId();
    QHash<QString, SessionRow*> shown;
    int position = 0;
    for (const auto& session : _manager.sessions()) {
        const QString& id = session->sessionId();
        SessionRow* row = _rows.take(id);
        if (!row) {
            row = makeRow(id);
        }
        _rowList->removeWidget(row);
        _rowList->insertWidget(position++, row);
        SessionRow::Content content;
        content.title = _manager.displayTitleFor(id);
        content.subtitle = session->displayCwd();
        if (session->holder() != TerminalSession::kHostHolder) {
            content.holderLabel = _callbacks.holderLabel(session->holder());
        }
        content.selected = !settingsShown && active == id;
        content.waiting = session->waitingNotificationPending();
        row->setContent(content);
        shown.insert(id, row);
    }
    // Rows of ended sessions; one may be handling the event that ended it.
    for (SessionRow* gone : std::as_const(_rows)) {
        gone->hide();
        gone->deleteLater();
    }
    _rows = shown;
}

SessionRow* TerminalSidebar::makeRow(const QString& sessionId) {
    auto* row = new SessionRow(_rowList->parentWidget());
    connect(row, &Pressable::clicked, this, [this, sessionId] { _callbacks.select(sessionId); });
    connect(row, &SessionRow::endRequested, this, [this, sessionId] { _callbacks.endSession(sessionId); });
    return row;
}

void TerminalSidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), AppTheme::panel);
    painter.setPen(AppTheme::divider);
    painter.drawLine(width() - 1, 0, width() - 1, height());
}

} // namespace zib
