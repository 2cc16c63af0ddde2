/*
 * Joins the session manager, the settings flag and the widgets of the terminal window. User
 * actions change the manager or the flag; the listeners on both then call rebuild(), which brings
 * sidebar, settings and terminal view in line with that state. Actions therefore do not swap views
 * themselves. Focus is handled in two steps: it is moved to the screen before a widget that holds
 * it goes away, and a queued check puts it on the terminal once the widgets have settled.
 */
#include "app/ui/host_terminal_view.h"

#include "app/identity/device_storage.h"
#include "app/terminal/terminal_session_manager.h"
#include "app/ui/lifecycle_prompts.h"
#include "app/ui/terminal_pane.h"
#include "app/ui/terminal_sidebar.h"
#include "async/future.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QStackedLayout>
#include <QTimer>
#include <algorithm>

namespace zib {

HostTerminalView::HostTerminalView(TerminalSessionManager& manager, DeviceStorage& storage,
                                   Observable<bool>& settingsOpen, SettingsBuilder settings,
                                   TerminalViewFactory terminalView, QWidget* parent)
    : QWidget(parent)
    , _manager(manager)
    , _storage(storage)
    , _settingsOpen(settingsOpen)
    , _settingsBuilder(std::move(settings))
    , _terminalViewFactory(std::move(terminalView))
    , _shortcuts(*this, [this](TerminalIntent intent) { runIntent(intent); }) {
    // The screen holds the focus itself when the terminal cannot; Tab skips it.
    setFocusPolicy(Qt::NoFocus);
    TerminalSidebar::Callbacks callbacks;
    callbacks.toggle = [this] { toggleSidebar(); };
    callbacks.newSession = [this] { newSession(); };
    callbacks.select = [this](const QString& id) { selectSession(id); };
    // The confirmation waits for the user, so it runs as a detached coroutine and the callback
    // returns at once.
    callbacks.endSession = [this](const QString& id) { spawn(confirmEndSession(id)); };
    callbacks.holderLabel = [this](const QString& holder) { return holderLabel(holder); };
    callbacks.openSettings = [this] { openSettings(); };
    _sidebar = new TerminalSidebar(_manager, std::move(callbacks), this);
    _pane = new TerminalPane(this);
    connect(_pane, &TerminalPane::newSessionRequested, this, [this] { newSession(); });
    connect(_pane, &TerminalPane::takeControlRequested, this, [this] { takeControl(); });

    auto* layout = new QHBoxLayout(this);
    // The window manager draws the title bar and its buttons outside the
    // window, so the content starts at the top edge with nothing to clear.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_sidebar);
    _right = new QStackedLayout;
    _right->addWidget(_pane);
    layout->addLayout(_right, 1);

    // Runs before the listeners are attached, so the new session is first shown by the rebuild()
    // at the end of the constructor.
    if (!_settingsOpen.value() && !_manager.activeSession()) {
        _manager.createSession(kDefaultColumns, std::nullopt, kDefaultRows);
    }
    // The widgets change at once, while the focus check waits until the queued events have run.
    const auto changed = [this] {
        rebuild();
        afterFrame(&HostTerminalView::ensureFocusInsideScreen);
    };
    _stopWatchingManager = _manager.addListener(changed);
    _stopWatchingSettings = _settingsOpen.addListener(changed);
    rebuild();
}

HostTerminalView::~HostTerminalView() {
    // Both listeners capture this, so they must be gone before the members they use.
    _stopWatchingManager();
    _stopWatchingSettings();
}

// The pane must also have a view: callers use _pane->view() without a null check after this
// returns true.
bool HostTerminalView::isTerminalFocusable() const {
    const auto active = _manager.activeSession();
    return !_settingsOpen.value() && active && active->holder() == TerminalSession::kHostHolder &&
           _pane->view();
}

void HostTerminalView::rebuild() {
    const bool settingsOpen = _settingsOpen.value();
    _sidebar->refresh(_sidebarCollapsed, settingsOpen);
    showSettings(settingsOpen);
    showActiveSession(_manager.activeSession());
}

void HostTerminalView::showSettings(bool open) {
    // The settings widget exists only while settings are open; each opening builds a new one.
    if (open && !_settings) {
        _settings = _settingsBuilder(this);
        _right->addWidget(_settings);
    } else if (!open && _settings) {
        // Moved first, because Qt would otherwise hand the focus of a hidden widget to another one
        // of its own choice.
        keepFocusFrom(_settings);
        _right->removeWidget(_settings);
        _settings->hide();
        // Deferred, so that a handler of this widget still on the call stack can finish. The
        // pointer is cleared right away, so reopening before the deletion builds a new widget.
        _settings->deleteLater();
        _settings = nullptr;
    }
    _right->setCurrentWidget(open ? _settings.data() : _pane);
}

void HostTerminalView::showActiveSession(const std::shared_ptr<TerminalSession>& active) {
    std::optional<QString> id;
    if (active) {
        id = active->sessionId();
    }
    // The view is replaced only when the session id changes. Changes of the holder or of other
    // sessions pass through here without rebuilding it.
    if (id != _viewSessionId) {
        if (QWidget* previous = _pane->view()) {
            keepFocusFrom(previous);
        }
        QWidget* view = active ? _terminalViewFactory(active, _pane) : nullptr;
        if (view) {
            view->installEventFilter(this);
            _shortcuts.bindLineEditing(*view);
        }
        _pane->setView(view);
        _viewSessionId = id;
    }
    std::optional<QString> holder;
    // A session held elsewhere keeps its view but must not keep the focus. When the host holds it
    // again, holder stays empty and the pane is given no label.
    if (active && active->holder() != TerminalSession::kHostHolder) {
        holder = holderLabel(active->holder());
        if (QWidget* view = _pane->view()) {
            keepFocusFrom(view);
        }
    }
    _pane->setHolderLabel(holder);
}

// Falls back to a generic name when the holder is not a paired client or its device name is
// missing or empty.
QString HostTerminalView::holderLabel(const QString& holder) const {
    const auto client = _storage.getPairedClient(holder);
    if (client && client->deviceName && !client->deviceName->isEmpty()) {
        return *client->deviceName;
    }
    return kUnknownHolder;
}

void HostTerminalView::runIntent(TerminalIntent intent) {
    switch (intent) {
    case TerminalIntent::newTerminal:
        newSession();
        break;
    case TerminalIntent::toggleSidebar:
        toggleSidebar();
        break;
    case TerminalIntent::nextSession:
        cycleSession(+1);
        break;
    case TerminalIntent::previousSession:
        cycleSession(-1);
        break;
    case TerminalIntent::openSettings:
        openSettings();
        break;
    case TerminalIntent::lineStart:
        sendControl(U'a');
        break;
    case TerminalIntent::lineEnd:
        sendControl(U'e');
        break;
    case TerminalIntent::deleteToLineStart:
        sendControl(U'u');
        break;
    }
}

void HostTerminalView::sendControl(char32_t key) {
    // Encoded under the session's keyboard modes; the session passes the
    // bytes on only while the host holds it.
    if (const auto active = _manager.activeSession()) {
        active->controller().sendCharacter(key, true);
    }
}

void HostTerminalView::newSession() {
    const auto active = _manager.activeSession();
    const auto grid = active ? active->hostViewGrid() : std::nullopt;
    // The grid holds rows first, while createSession() takes columns first and rows last, hence
    // the swapped order. Without an active session or a known grid the defaults apply.
    const QString id = grid ? _manager.createSession(grid->second, std::nullopt, grid->first)
                            : _manager.createSession(kDefaultColumns, std::nullopt, kDefaultRows);
    // Made active before the settings close, so the rebuild that closing triggers already finds
    // the new session.
    _manager.setActive(id);
    _settingsOpen.set(false);
    afterFrame(&HostTerminalView::focusTerminal);
}

void HostTerminalView::selectSession(const QString& id) {
    _manager.setActive(id);
    _settingsOpen.set(false);
    afterFrame(&HostTerminalView::focusTerminal);
}

void HostTerminalView::cycleSession(int step) {
    const auto sessions = _manager.sessions();
    const auto count = static_cast<int>(sessions.size());
    // With nothing to switch to, the key still leads back from the settings to the terminal.
    if (count < 2) {
        _settingsOpen.set(false);
        return;
    }
    const auto active = std::find_if(sessions.begin(), sessions.end(), [this](const auto& session) {
        return session->sessionId() == _manager.activeSessionId();
    });
    // No listed session is the active one, so there is no position to step from and the first is
    // taken.
    if (active == sessions.end()) {
        selectSession(sessions.front()->sessionId());
        return;
    }
    const auto index = static_cast<int>(active - sessions.begin());
    // The added count keeps the index in range when stepping back, as % keeps the sign in C++.
    // With 3 sessions, index 0 and step -1 give (-1 + 3) % 3 = 2; index 2 and step +1 give 0.
    selectSession(sessions[static_cast<std::size_t>(((index + step) % count + count) % count)]->sessionId());
}

void HostTerminalView::toggleSidebar() {
    _sidebarCollapsed = !_sidebarCollapsed;
    // The collapsed state belongs to this screen and notifies no listener, so the sidebar is
    // refreshed directly.
    _sidebar->refresh(_sidebarCollapsed, _settingsOpen.value());
    afterFrame(&HostTerminalView::ensureFocusInsideScreen);
}

void HostTerminalView::openSettings() {
    _settingsOpen.set(true);
}

// Takes the id by value: the coroutine goes on after the caller's string may be gone. The screen
// itself may be destroyed while the dialog is open, which the QPointer detects.
QCoro::Task<void> HostTerminalView::confirmEndSession(QString id) {
    const QPointer<HostTerminalView> self(this);
    const bool end = co_await showEndSessionConfirmation(_manager.displayTitleFor(id), window());
    if (!self) {
        co_return;
    }
    // A yes counts only while the screen is still visible. The screen takes the focus before the
    // session is disposed of, because that removes the view which may hold it.
    if (end && isVisible()) {
        setFocus(Qt::OtherFocusReason);
        _manager.disposeSession(id);
        afterFrame(&HostTerminalView::focusTerminal);
    }
    afterFrame(&HostTerminalView::ensureFocusInsideScreen);
}

void HostTerminalView::takeControl() {
    if (const auto active = _manager.activeSession()) {
        _manager.takeControlForHost(active->sessionId());
        afterFrame(&HostTerminalView::focusTerminal);
    }
}

// Leaves the focus where it is when the terminal cannot take it, unlike focusTerminalOrScreen().
void HostTerminalView::focusTerminal() {
    if (isTerminalFocusable()) {
        _pane->view()->setFocus(Qt::OtherFocusReason);
    }
}

void HostTerminalView::ensureFocusInsideScreen() {
    // The window's own focus widget is known even while the window is inactive, so the check also
    // works in the background.
    QWidget* focus = window()->focusWidget();
    QWidget* view = _pane->view();
    const bool focusable = isTerminalFocusable();
    const bool inside = focus && (focus == this || isAncestorOf(focus));
    const bool onTerminal = focus && view && (focus == view || view->isAncestorOf(focus));
    // Corrects three cases: focus outside the screen, focus on a terminal that cannot take input,
    // and focus parked on the screen although the terminal could have it. Focus on a sidebar
    // button or in the settings is left alone.
    if (!inside || (onTerminal && !focusable) || (focus == this && focusable)) {
        focusTerminalOrScreen();
    }
}

void HostTerminalView::focusTerminalOrScreen() {
    if (isTerminalFocusable()) {
        _pane->view()->setFocus(Qt::OtherFocusReason);
    } else {
        setFocus(Qt::OtherFocusReason);
    }
}

void HostTerminalView::keepFocusFrom(QWidget* widget) {
    QWidget* focus = window()->focusWidget();
    if (focus && (focus == widget || widget->isAncestorOf(focus))) {
        setFocus(Qt::OtherFocusReason);
    }
}

void HostTerminalView::afterFrame(void (HostTerminalView::*action)()) {
    // With this as the context, the call is dropped if the screen is destroyed first. Visibility
    // is tested when the timer fires, not when it is queued.
    QTimer::singleShot(0, this, [this, action] {
        if (isVisible()) {
            (this->*action)();
        }
    });
}

bool HostTerminalView::eventFilter(QObject* watched, QEvent* event) {
    // A mouse press in the terminal counts as having seen the session's waiting notification. The
    // event is passed on, so the view still receives the press.
    if (event->type() == QEvent::MouseButtonPress && watched == _pane->view() && _viewSessionId) {
        if (const auto session = _manager.session(*_viewSessionId)) {
            session->acknowledgeWaitingNotification();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void HostTerminalView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), Qt::black);
}

void HostTerminalView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt gives a window that gains the focus, or a page it switches to, the
    // first control that takes Tab (a sidebar button) unless a widget of it
    // already holds the focus: the screen decides first.
    focusTerminalOrScreen();
    afterFrame(&HostTerminalView::ensureFocusInsideScreen);
}

} // namespace zib
