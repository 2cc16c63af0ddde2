/*
 * Draws the tray icon and the popover that opens from it. MenuBarStatus holds the icon, creates
 * the popover when it is first needed and places it near the icon; MenuBarView builds its rows
 * once and refreshes them from AppState. Both follow statusChanged, so a hidden popover stays
 * current too. A click on an action row emits actionChosen, which closes the popover, then runs
 * the row's own step: a request to the logic and showing the window, or quitRequested, which
 * MenuBarStatus passes on.
 */
#include "native/app_shell/menu_bar.h"

#include "app/ui/app_theme.h"
#include "native/app_shell/app_state.h"

#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace zib {

namespace {

constexpr int kPadding = 12;
constexpr int kBlockSpacing = 8;
// Between the lines inside a block.
constexpr int kLineSpacing = 2;
constexpr int kDotSize = 8;
constexpr int kSymbolSize = 14;
const QColor kIdleGrey(0x8E, 0x8E, 0x93);
// Shared with showEvent, which finds the button to focus by this title.
const QString kFirstRowTitle = QStringLiteral("Pair New Device...");

// A theme icon as a small label, empty where the theme has none.
QLabel* symbol(const char* themeName, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Fixed even without an icon, so that the texts beside the symbols stay aligned.
    label->setFixedSize(kSymbolSize, kSymbolSize);
    const QIcon icon = QIcon::fromTheme(QLatin1String(themeName));
    if (!icon.isNull()) {
        label->setPixmap(icon.pixmap(kSymbolSize, kSymbolSize));
    }
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    return line;
}

QPixmap dot(const QColor& colour) {
    // Drawn at double resolution for smooth edges on dense screens: the pixmap is 8 * 2 = 16
    // pixels wide, but with a ratio of 2 the painter still works in coordinates from 0 to 8.
    QPixmap pixmap(kDotSize * 2, kDotSize * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(0, 0, kDotSize, kDotSize));
    return pixmap;
}

QString sessionSummary(int count) {
    if (count == 0) {
        return QStringLiteral("No terminal sessions");
    }
    if (count == 1) {
        return QStringLiteral("1 terminal session running");
    }
    return QString::number(count) + QStringLiteral(" terminal sessions running");
}

// 1 gives "1 device paired" and 2 gives "2 devices paired".
QString pairedSummary(int count) {
    return QString::number(count) + QStringLiteral(" device") + (count == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" paired");
}

} // namespace

// As a Qt::Popup the widget closes by itself on a press outside it, without going through
// MenuBarStatus.
MenuBarView::MenuBarView(AppState& state, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
    , _state(state) {
    setObjectName(QStringLiteral("MenuBarView"));
    setFixedSize(kWidth, kHeight);
    // The row rules apply through the object name that actionRow gives its buttons.
    setStyleSheet(AppTheme::darkStyleSheet() +
                  QStringLiteral("QPushButton#row { background: transparent; text-align: left; padding: 3px 0px; "
                                 "font-weight: normal; color: white; }"
                                 "QPushButton#row:hover { color: %1; }")
                      .arg(AppTheme::accent.name()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(kBlockSpacing);

    auto* header = new QHBoxLayout;
    auto* appSymbol = new QLabel(this);
    appSymbol->setPixmap(MenuBarStatus::icon(false).pixmap(kSymbolSize + 2, kSymbolSize + 2));
    header->addWidget(appSymbol);
    auto* title = new QLabel(QStringLiteral("ZIB Host"), this);
    QFont headline = title->font();
    headline.setWeight(QFont::Medium);
    headline.setPixelSize(AppTheme::bodyTextSize + 1);
    title->setFont(headline);
    header->addWidget(title);
    header->addStretch();
    _dot = new QLabel(this);
    header->addWidget(_dot);
    layout->addLayout(header);
    layout->addWidget(divider(this));

    auto* statusBlock = new QVBoxLayout;
    statusBlock->setSpacing(kLineSpacing);
    layout->addLayout(statusBlock);
    // Fills the member pointers passed by reference, so that refresh can reach the labels later.
    const auto captionRow = [this, statusBlock](QLabel*& icon, QLabel*& text, const char* themeName) {
        auto* row = new QHBoxLayout;
        icon = symbol(themeName, this);
        text = new QLabel(this);
        text->setProperty(AppTheme::secondaryLabel, true);
        row->addWidget(icon);
        row->addWidget(text);
        row->addStretch();
        statusBlock->addLayout(row);
    };
    captionRow(_statusIcon, _status, "media-record");
    captionRow(_sessionIcon, _sessions, "utilities-terminal");
    layout->addWidget(divider(this));

    auto* actions = new QVBoxLayout;
    actions->setSpacing(0);
    layout->addLayout(actions);
    const auto actionRow = [this, actions](const QString& titleText, const char* themeName, auto onClick) {
        auto* button = new QPushButton(QIcon::fromTheme(QLatin1String(themeName)), titleText, this);
        button->setObjectName(QStringLiteral("row"));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, onClick] {
            // Emitted before the row's own step, so that the popover is closed before the main
            // window comes forward.
            Q_EMIT actionChosen();
            onClick();
        });
        actions->addWidget(button);
    };
    // Only the pointer is kept until the click, so method has to be a string literal. The request
    // goes out before the window is shown.
    const auto showing = [this](const char* method) {
        return [this, method] {
            _state.send(QLatin1String(method));
            _state.showWorkspaceWindow();
        };
    };
    actionRow(kFirstRowTitle, "insert-link", showing("showPairing"));
    // A widget of its own, so that refresh can hide the dot and its text together.
    _pairedRow = new QWidget(this);
    auto* pairedLayout = new QHBoxLayout(_pairedRow);
    pairedLayout->setContentsMargins(0, 0, 0, 0);
    auto* check = new QLabel(_pairedRow);
    check->setPixmap(dot(AppTheme::streaming));
    _paired = new QLabel(_pairedRow);
    _paired->setProperty(AppTheme::secondaryLabel, true);
    pairedLayout->addWidget(check);
    pairedLayout->addWidget(_paired);
    pairedLayout->addStretch();
    actions->addWidget(_pairedRow);
    actionRow(QStringLiteral("Open ZIB Terminal"), "utilities-terminal", showing("showTerminal"));
    actionRow(QStringLiteral("Settings"), "preferences-system", showing("showSettings"));
    actions->addSpacing(kLineSpacing);
    actions->addWidget(divider(this));
    actions->addSpacing(kLineSpacing);
    actionRow(QStringLiteral("Quit"), "system-shutdown", [this] { Q_EMIT quitRequested(); });
    layout->addStretch();

    connect(&_state, &AppState::statusChanged, this, &MenuBarView::refresh);
    // Fills the labels with the current status, since the signal comes only with the next report.
    refresh();
}

void MenuBarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Relies on the constructor having made this row: action returns null for an unknown title.
    action(kFirstRowTitle)->setFocus(Qt::PopupFocusReason);
}

void MenuBarView::refresh() {
    const HostStatus& status = _state.status();
    _streamingDotGreen = status.isStreaming;
    _dot->setPixmap(dot(status.isStreaming ? AppTheme::streaming : kIdleGrey));
    _status->setText(status.isStreaming ? QStringLiteral("Streaming") : QStringLiteral("Waiting for connection"));
    // An empty style sheet gives the label back the colour it had before streaming.
    _status->setStyleSheet(status.isStreaming ? QStringLiteral("color: %1;").arg(AppTheme::streaming.name())
                                              : QString());
    _sessions->setText(sessionSummary(status.terminalSessionCount));
    _sessions->setStyleSheet(status.terminalSessionCount > 0 ? QStringLiteral("color: white;") : QString());
    _paired->setText(pairedSummary(status.pairedDeviceCount));
    // Hidden at 0, so "0 devices paired" is never seen.
    _pairedRow->setVisible(status.pairedDeviceCount >= 1);
}

QString MenuBarView::statusText() const {
    return _status->text();
}

QString MenuBarView::sessionText() const {
    return _sessions->text();
}

QString MenuBarView::pairedText() const {
    // isVisibleTo tells whether the row would show together with the popover, so the text can be
    // read while the popover itself is hidden; isVisible would then be false.
    return _pairedRow->isVisibleTo(this) ? _paired->text() : QString();
}

// Matches the exact button text, so a changed row title has to be changed for its callers too.
QPushButton* MenuBarView::action(const QString& title) const {
    for (QPushButton* button : findChildren<QPushButton*>(QStringLiteral("row"))) {
        if (button->text() == title) {
            return button;
        }
    }
    return nullptr;
}

// Draws the same picture at several sizes, so that the tray finds a close match. Coordinates lie
// on a grid of 22 units: at size 44 a unit is 2 pixels, and the screen's outline starts at 4, 7
// and measures 36 by 24.
QIcon MenuBarStatus::icon(bool streaming) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 44, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal unit = size / 22.0;
        // A screen on a stand.
        QPen pen(Qt::white, 1.6 * unit);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(2 * unit, 3.5 * unit, 18 * unit, 12 * unit), 2 * unit, 2 * unit);
        painter.drawLine(QPointF(8 * unit, 19 * unit), QPointF(14 * unit, 19 * unit));
        painter.drawLine(QPointF(11 * unit, 15.5 * unit), QPointF(11 * unit, 19 * unit));
        if (streaming) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppTheme::streaming);
            // Sits over the upper right corner of the screen: it reaches from 12.5 to 20.5 units
            // across, and the outline ends at 20.
            painter.drawEllipse(QPointF(16.5 * unit, 6.5 * unit), 4 * unit, 4 * unit);
        }
        // The painter has to let go of the pixmap before the icon takes it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

bool MenuBarStatus::trayAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

MenuBarStatus::MenuBarStatus(AppState& state, QObject* parent)
    : QObject(parent)
    , _state(state)
    , _tray(std::make_unique<QSystemTrayIcon>(icon(false))) {
    _tray->setToolTip(QStringLiteral("ZIB Host"));
    connect(_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Qt may take the press after a popover's release for the second
        // half of a double click: every click counts.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
            reason == QSystemTrayIcon::Context) {
            togglePopover();
        }
    });
    // Redraws the icon on every report, whether or not streaming has changed.
    connect(&_state, &AppState::statusChanged, this, [this] { _tray->setIcon(icon(_state.status().isStreaming)); });
    _tray->show();
}

MenuBarStatus::~MenuBarStatus() {
    // The popover is created without a parent, so nothing else deletes it. Deleting null is
    // harmless if it was never opened.
    delete _popover.data();
}

void MenuBarStatus::togglePopover() {
    // Visibility decides, not the last call made here, because the popover can also close by
    // itself.
    if (_popover && _popover->isVisible()) {
        closePopover();
    } else {
        showPopover();
    }
}

void MenuBarStatus::showPopover() {
    if (!_popover) {
        _popover = new MenuBarView(_state);
        // Connected only on creation: connecting at each opening would pass one click on several
        // times.
        connect(_popover, &MenuBarView::actionChosen, this, &MenuBarStatus::closePopover);
        connect(_popover, &MenuBarView::quitRequested, this, &MenuBarStatus::quitRequested);
    }
    // Under the tray icon, kept on its screen; at the pointer where the tray
    // does not say where the icon is.
    const QRect iconArea = _tray->geometry();
    const QPoint anchor = iconArea.isValid() ? QPoint(iconArea.center().x() - MenuBarView::kWidth / 2, iconArea.bottom() + 4)
                                             : QCursor::pos();
    QRect frame(anchor, QSize(MenuBarView::kWidth, MenuBarView::kHeight));
    // Where no screen contains the point, the position is left uncorrected.
    if (const QScreen* screen = QGuiApplication::screenAt(iconArea.isValid() ? iconArea.center() : anchor)) {
        const QRect area = screen->availableGeometry();
        if (frame.bottom() > area.bottom()) {
            // A tray at the bottom of the screen: above the icon instead.
            frame.moveBottom((iconArea.isValid() ? iconArea.top() : anchor.y()) - 4);
        }
        // Keeps both sides on the screen: for a popover 300 wide and an area from 0 to 1919, left
        // stays between 0 and 1619. The inner max covers a screen narrower than the popover, since
        // clamp needs its lower bound not to exceed the upper one.
        frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width())));
        // Comes after the move above the icon, so that a popover with too little room there keeps
        // its top edge in view.
        frame.moveTop(std::max(frame.top(), area.top()));
    }
    // Moved before it is shown, so that it does not appear at its previous place first.
    _popover->move(frame.topLeft());
    _popover->show();
    _popover->raise();
    _popover->activateWindow();
}

void MenuBarStatus::closePopover() {
    if (_popover) {
        _popover->close();
    }
}

} // namespace zib
