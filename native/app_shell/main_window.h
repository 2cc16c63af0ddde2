#pragma once

#include <QSize>
#include <QWidget>

class QSettings;

namespace zib {

// The single window of the application, around the application's screens.
// Hidden at launch and whenever closed (it never really closes: the logic is
// asked first, and closing hides it; the tray keeps the application
// reachable). Compact and of fixed size until the terminal window is first
// asked for; from then on the resizable workspace, whose frame is remembered
// across launches. Shown for the logic's prompts and put back afterwards.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kCompactSize{560, 400};
    static constexpr QSize kWorkspaceSize{960, 600};
    static constexpr QSize kWorkspaceMinimum{480, 320};
    static inline const QString kFrameKey = QStringLiteral("ZIBTerminalWindowFrame");
    static inline const QString kTitle = QStringLiteral("ZIB Host");
    static inline const QString kWorkspaceTitle = QStringLiteral("ZIB Terminal");

    enum class PromptRestore { none, hide, minimize };

    // settings keeps the remembered frame.
    explicit MainWindow(QSettings& settings, QWidget* parent = nullptr);

    // Where the application's screens go.
    QWidget& content() { return *_content; }

    bool isWorkspaceMode() const { return _isWorkspaceMode; }
    void setWorkspaceMode(bool on);
    void showWindow();
    void hideWindow();
    void showForPrompt();
    void restoreAfterPrompt();
    // The settings screen, in the terminal window.
    void showPreferences();

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyCompactGeometry();
    void applyWorkspaceGeometry();
    void rememberFrame();

    QSettings& _settings;
    QWidget* _content = nullptr;
    bool _isWorkspaceMode = false;
    bool _hidesAfterFullScreenExit = false;
    bool _isAskingAboutClose = false;
    bool _wasFullScreen = false;
    PromptRestore _promptRestore = PromptRestore::none;
};

} // namespace zib
