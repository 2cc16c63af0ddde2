#pragma once

#include "async/future.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zib {

// The application side of the native shell's app-host channel. It pushes the
// session manager's status (connected phones, signaling, paired devices) and
// the window requests of the screens to the tray status, and answers the
// shell's requests (show pairing, settings or the terminal; may the window
// close, may the application quit; quit now) through the callbacks the
// application root installs. A call the native side rejects, or one no native
// handler is there to take (a headless host), is dropped quietly; any other
// error reaches the caller. Process-wide singleton; main thread only.
class AppHostService {
public:
    static inline const QString kChannel = QStringLiteral("app.zibdev.app_host");

    static AppHostService& shared();
    // A fresh shared instance with its handler installed again (tests only).
    static void resetForTesting();

    AppHostService();
    ~AppHostService();
    AppHostService(const AppHostService&) = delete;
    AppHostService& operator=(const AppHostService&) = delete;

    // Installed by the application root; each may be empty.
    std::function<void()> onShowPairing;
    std::function<void()> onShowSettings;
    std::function<void()> onShowTerminal;
    std::function<Future<void>()> onQuit;
    // An answer of none counts as yes.
    std::function<QCoro::Task<std::optional<bool>>()> onConfirmWindowClose;
    std::function<QCoro::Task<std::optional<bool>>()> onConfirmQuit;
    // Clears all six callbacks.
    void clearCallbacks();

    Future<void> updateState(int connectedClientCount, bool isConnectedToServer, bool isStreaming,
                             int pairedDeviceCount, const QStringList& pairedDeviceNames,
                             const QString& statusMessage);
    Future<void> showMainWindow();
    Future<void> notifyPairingComplete(const QString& deviceName);
    Future<void> updateTerminalSessionCount(int count);
    Future<void> showWindowForPrompt();
    Future<void> restoreWindowAfterPrompt();
};

} // namespace zib
