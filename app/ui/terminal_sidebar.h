#pragma once

#include <QHash>
#include <QString>
#include <QWidget>
#include <functional>

class QStackedLayout;
class QVBoxLayout;

namespace zib {

class DestinationRow;
class SessionRow;
class SidebarIconButton;
class TerminalSessionManager;

// The terminal window's sidebar. Expanded (200 wide): the caption
// "Terminals" with the new-terminal and hide buttons, one row per session in
// creation order, and the "Settings" row at the foot. Collapsed (a 36 wide
// rail): the show button at the top and the settings button at the foot.
// What the user does goes to the owner's callbacks; the owner calls
// refresh() whenever the sessions or its state change. Owned by the host
// terminal view.
class TerminalSidebar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCollapsedWidth = 36;
    static constexpr int kExpandedWidth = 200;

    struct Callbacks {
        std::function<void()> toggle;
        std::function<void()> newSession;
        std::function<void(const QString& id)> select;
        std::function<void(const QString& id)> endSession;
        std::function<QString(const QString& holder)> holderLabel;
        std::function<void()> openSettings;
    };

    TerminalSidebar(TerminalSessionManager& manager, Callbacks callbacks, QWidget* parent = nullptr);

    // Reads the sessions anew and shows them in the given state.
    void refresh(bool collapsed, bool settingsShown);

    bool isCollapsed() const { return _collapsed; }
    // The row of a session, none when it has none.
    SessionRow* row(const QString& sessionId) const { return _rows.value(sessionId); }
    // The toggle button of the current form (rail or panel).
    SidebarIconButton* toggleButton() const;
    SidebarIconButton* newSessionButton() const { return _newSession; }
    // The rail's settings button and the panel's settings row.
    SidebarIconButton* settingsButton() const { return _railSettings; }
    DestinationRow* settingsRow() const { return _settings; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* makeRail();
    QWidget* makePanel();
    void refreshRows(bool settingsShown);
    SessionRow* makeRow(const QString& sessionId);

    TerminalSessionManager& _manager;
    Callbacks _callbacks;
    bool _collapsed = false;
    QStackedLayout* _forms = nullptr;
    QWidget* _rail = nullptr;
    QWidget* _panel = nullptr;
    SidebarIconButton* _railToggle = nullptr;
    SidebarIconButton* _railSettings = nullptr;
    SidebarIconButton* _panelToggle = nullptr;
    SidebarIconButton* _newSession = nullptr;
    DestinationRow* _settings = nullptr;
    QVBoxLayout* _rowList = nullptr;
    QHash<QString, SessionRow*> _rows;
};

} // namespace zib
