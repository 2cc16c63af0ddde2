#pragma once

#include "channels/method_channel.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace zib {

class MainWindow;

// What the application logic reports for the tray's popover.
struct HostStatus {
    bool isConnectedToServer = false;
    bool isStreaming = false;
    int connectedClientCount = 0;
    int pairedDeviceCount = 0;
    QStringList pairedDeviceNames;
    QString statusMessage = QStringLiteral("Initializing...");
    std::optional<QString> errorMessage;
    int terminalSessionCount = 0;
};

// The native end of the app-host channel and the application's quit
// negotiation. It keeps the status the application logic reports (redrawing
// the popover on each change), carries out the logic's window requests on the
// main window, forwards the tray's requests to the logic, asks the logic
// before the window closes, and before the application quits: "confirmQuit"
// (a refusal keeps it running), then "quit", whose answer, or 5 seconds
// without one, lets it end. Process-wide singleton; main thread only.
class AppState : public QObject {
    Q_OBJECT
public:
    static inline const QString kChannel = QStringLiteral("app.zibdev.app_host");
    static constexpr std::chrono::milliseconds kQuitFallback{5000};

    enum class TerminateReply { now, later };

    static AppState& shared();
    // A fresh shared instance whose quit fallback is the given time (tests only).
    static void resetForTesting(std::chrono::milliseconds quitFallback = kQuitFallback);

    explicit AppState(std::chrono::milliseconds quitFallback = kQuitFallback);
    ~AppState() override;

    const HostStatus& status() const { return _status; }
    bool hasChannel() const { return _channel.has_value(); }
    bool isTerminating() const { return _isTerminating; }

    // Installs the handler of the logic's calls; from now on requests go to
    // the logic.
    void setupMethodChannel();
    // Calls method on the logic without arguments, ignoring its answer;
    // nothing without a channel.
    void send(const QString& method);
    // Shows the main window as the terminal window.
    void showWorkspaceWindow();
    // Asks the logic whether the window may close; completion gets the answer
    // (yes without a channel, for an error or an answer that is no bool).
    void confirmWindowClose(std::function<void(bool)> completion);
    // A request to quit: now (no channel yet) or later, with the final answer
    // given by terminationReplied.
    TerminateReply beginTermination();

    // The first main window among the application's windows, if any.
    static MainWindow* mainWindow();

signals:
    void statusChanged();
    // The answer to a termination that was answered "later".
    void terminationReplied(bool terminate);

private:
    void handleMethodCall(const MethodCall& call, const MethodResult& result);
    QCoro::Task<void> negotiateQuit();
    void replyTermination(bool terminate);

    HostStatus _status;
    std::optional<MethodChannel> _channel;
    bool _isTerminating = false;
    std::chrono::milliseconds _quitFallback;
};

} // namespace zib
