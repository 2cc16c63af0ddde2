#pragma once

#include "app/core/observable.h"
#include "app/ui/terminal_shortcuts.h"
#include "app/ui/terminal_view_factory.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QStackedLayout;

namespace zib {

class DeviceStorage;
class TerminalPane;
class TerminalSession;
class TerminalSessionManager;
class TerminalSidebar;

// The host's terminal window: the sidebar of terminal sessions beside either
// the active session's terminal view or the settings screen. It creates,
// switches, ends and takes back sessions, shows which sessions a phone holds
// and which wait for input, routes the window's keyboard shortcuts and keeps
// the keyboard focus on the terminal whenever the terminal can take it (else
// on the screen itself, which Tab skips). Observes the session manager and the
// settings-open value while it exists; the sessions outlive it. Shown by the
// application root; main thread only.
//
// Focus moves that the Qt widgets must have settled for (after a session
// switch, a sidebar toggle, an ended session) run on a zero-delay timer: after
// the events already queued, the repaint among them, and only while the
// screen is visible.
class HostTerminalView : public QWidget {
    Q_OBJECT
public:
    using SettingsBuilder = std::function<QWidget*(QWidget* parent)>;

    static constexpr int kDefaultColumns = 80;
    static constexpr int kDefaultRows = 24;
    static inline const QString kUnknownHolder = QStringLiteral("a connected device");

    // settingsOpen decides whether the right-hand side shows the settings
    // screen (made by settings while it is open); terminalView makes the view
    // of the active session. manager and settingsOpen must outlive the screen.
    HostTerminalView(TerminalSessionManager& manager, DeviceStorage& storage, Observable<bool>& settingsOpen,
                     SettingsBuilder settings, TerminalViewFactory terminalView, QWidget* parent = nullptr);
    ~HostTerminalView() override;

    TerminalSidebar* sidebar() const { return _sidebar; }
    TerminalPane* terminalPane() const { return _pane; }
    QWidget* settingsScreen() const { return _settings; }
    // Settings are closed, there is an active session and the host holds it.
    bool isTerminalFocusable() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The actions of the window, as its buttons and keys run them.
    void newSession();
    void selectSession(const QString& id);
    void cycleSession(int step);
    void toggleSidebar();
    void openSettings();
    QCoro::Task<void> confirmEndSession(QString id);
    void takeControl();

    void rebuild();
    void showSettings(bool open);
    void showActiveSession(const std::shared_ptr<TerminalSession>& active);
    void runIntent(TerminalIntent intent);
    void sendControl(char32_t key);
    QString holderLabel(const QString& holder) const;

    void focusTerminal();
    void ensureFocusInsideScreen();
    void focusTerminalOrScreen();
    // Moves the focus to the screen itself when it is inside widget, which
    // is about to go or to refuse input.
    void keepFocusFrom(QWidget* widget);
    void afterFrame(void (HostTerminalView::*action)());

    TerminalSessionManager& _manager;
    DeviceStorage& _storage;
    Observable<bool>& _settingsOpen;
    SettingsBuilder _settingsBuilder;
    TerminalViewFactory _terminalViewFactory;
    TerminalShortcuts _shortcuts;
    TerminalSidebar* _sidebar;
    QStackedLayout* _right;
    TerminalPane* _pane;
    QPointer<QWidget> _settings;
    std::optional<QString> _viewSessionId;
    bool _sidebarCollapsed = false;
    std::function<void()> _stopWatchingManager;
    std::function<void()> _stopWatchingSettings;
};

} // namespace zib
