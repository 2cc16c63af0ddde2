#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QVBoxLayout;

namespace zib {

class AppState;

// The popover's content: whether a phone is streaming, how many terminal
// sessions run and phones are paired, and the actions "Pair New Device...",
// "Open ZIB Terminal", "Settings" and "Quit". Redrawn on every status change.
// Each opening puts the keyboard focus on the first row, as a menu does, so
// the same keys reach the same row every time.
class MenuBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 260;
    static constexpr int kHeight = 220;

    explicit MenuBarView(AppState& state, QWidget* parent = nullptr);

    // The texts shown, for tests and accessibility: the status line, the
    // session summary and the paired count ("" when hidden).
    QString statusText() const;
    QString sessionText() const;
    QString pairedText() const;
    bool streamingDotIsGreen() const { return _streamingDotGreen; }
    // The action rows by title.
    QPushButton* action(const QString& title) const;

signals:
    // A row was clicked; the popover closes.
    void actionChosen();
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    AppState& _state;
    QLabel* _dot = nullptr;
    QLabel* _statusIcon = nullptr;
    QLabel* _status = nullptr;
    QLabel* _sessionIcon = nullptr;
    QLabel* _sessions = nullptr;
    QWidget* _pairedRow = nullptr;
    QLabel* _paired = nullptr;
    bool _streamingDotGreen = false;
};

// The tray item and its popover. The icon shows whether a phone is
// streaming; a click opens the popover under the icon (at the pointer where
// the tray does not say where the icon is) and closes it when it is open; a
// click outside closes it. Quit goes to the application's quit negotiation.
class MenuBarStatus : public QObject {
    Q_OBJECT
public:
    explicit MenuBarStatus(AppState& state, QObject* parent = nullptr);
    ~MenuBarStatus() override;

    // Whether the desktop has a tray that shows the icon.
    static bool trayAvailable();
    QSystemTrayIcon& trayIcon() { return *_tray; }
    MenuBarView* popover() const { return _popover; }
    void togglePopover();
    void showPopover();
    void closePopover();

    // The tray icon for the streaming and the idle state.
    static QIcon icon(bool streaming);

signals:
    void quitRequested();

private:
    AppState& _state;
    std::unique_ptr<QSystemTrayIcon> _tray;
    QPointer<MenuBarView> _popover;
};

} // namespace zib
