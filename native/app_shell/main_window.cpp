/*
 * Takes one window from a fixed compact size to a resizable workspace, a switch made once and not
 * undone. A close becomes a question to AppState, and a yes only hides the window. Moving,
 * resizing and leaving full screen lead to rememberFrame, which stores the frame that
 * applyWorkspaceGeometry reads when the workspace is next entered. showForPrompt notes how the
 * window stood, and restoreAfterPrompt puts it back.
 */
#include "native/app_shell/main_window.h"

#include "native/app_shell/app_state.h"
#include "native/app_shell/terminal_window_geometry.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QVBoxLayout>

namespace zib {

MainWindow::MainWindow(QSettings& settings, QWidget* parent)
    : QWidget(parent)
    , _settings(settings) {
    setWindowTitle(kTitle);
    setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    setPalette(palette);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _content = new QWidget(this);
    layout->addWidget(_content);
    // Preferences: Control-comma, as the settings shortcut everywhere.
    auto* preferences = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    connect(preferences, &QShortcut::activated, this, &MainWindow::showPreferences);
    applyCompactGeometry();
}

void MainWindow::applyCompactGeometry() {
    setFixedSize(kCompactSize);
}

void MainWindow::applyWorkspaceGeometry() {
    // The compact size fixed minimum and maximum alike, so both limits are lifted before a new
    // geometry can take effect.
    setMinimumSize(kWorkspaceMinimum);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        screens << screen->availableGeometry();
    }
    const QVariant stored = _settings.value(kFrameKey);
    if (const auto frame = TerminalWindowGeometry::usableTerminalFrame(
            stored.isValid() ? std::optional(stored.toString()) : std::nullopt, screens)) {
        setGeometry(*frame);
        return;
    }
    resize(kWorkspaceSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect centred(QPoint(), kWorkspaceSize);
        centred.moveCenter(screen->availableGeometry().center());
        move(centred.topLeft());
    }
}

void MainWindow::setWorkspaceMode(bool on) {
    if (!on) {
        return; // nothing switches back
    }
    const bool entering = !_isWorkspaceMode;
    _isWorkspaceMode = true;
    setWindowTitle(kWorkspaceTitle);
    // Only the first switch sets the geometry; later calls keep the frame the user has chosen.
    if (entering && !isFullScreen()) {
        applyWorkspaceGeometry();
    }
}

void MainWindow::showWindow() {
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

void MainWindow::hideWindow() {
    if (isFullScreen()) {
        // Hidden once full screen has been left.
        _hidesAfterFullScreenExit = true;
        // changeEvent does the hiding once the state has changed, so the window may still be
        // visible when this returns.
        showNormal();
        return;
    }
    hide();
}

void MainWindow::showForPrompt() {
    // Tested first because Qt counts a minimized window as visible. An open window leaves the note
    // alone, so a second prompt before the restore keeps what the first one noted.
    if (isMinimized()) {
        _promptRestore = PromptRestore::minimize;
    } else if (!isVisible()) {
        _promptRestore = PromptRestore::hide;
        setWorkspaceMode(true);
    }
    showWindow();
}

void MainWindow::restoreAfterPrompt() {
    // Reading the note also clears it, so a second restore does nothing.
    switch (std::exchange(_promptRestore, PromptRestore::none)) {
    case PromptRestore::hide:
        hideWindow();
        break;
    case PromptRestore::minimize:
        showMinimized();
        break;
    case PromptRestore::none:
        break;
    }
}

void MainWindow::showPreferences() {
    AppState::shared().send(QStringLiteral("showSettings"));
    AppState::shared().showWorkspaceWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The answer may come long after this event, so the event is refused and the callback hides
    // the window.
    event->ignore();
    if (_isAskingAboutClose) {
        return;
    }
    // Set before asking, since without a channel the callback that clears it runs inside the call.
    _isAskingAboutClose = true;
    AppState::shared().confirmWindowClose([window = QPointer<MainWindow>(this)](bool close) {
        if (!window) {
            return;
        }
        window->_isAskingAboutClose = false;
        if (close) {
            window->hideWindow();
        }
    });
}

void MainWindow::rememberFrame() {
    // Compact, full screen, minimized or hidden geometry must not replace the remembered workspace
    // frame.
    if (!_isWorkspaceMode || isFullScreen() || isMinimized() || !isVisible()) {
        return;
    }
    _settings.setValue(kFrameKey, TerminalWindowGeometry::frameText(geometry()));
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    rememberFrame();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    rememberFrame();
}

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) {
        return;
    }
    const bool fullScreen = isFullScreen();
    if (_wasFullScreen && !fullScreen) {
        // Saved before the hide below, because rememberFrame skips a hidden window.
        rememberFrame();
        if (!_isWorkspaceMode) {
            applyCompactGeometry();
        }
        if (std::exchange(_hidesAfterFullScreenExit, false)) {
            hide();
        }
    }
    _wasFullScreen = fullScreen;
}

} // namespace zib
