#pragma once

#include "app/desktop/backends/permissions_backend.h"
#include "app/ui/onboarding_screen.h"
#include "app/ui/symbol_icon.h"

#include <QCoro/QCoroTask>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace zib {

// One permission on the permissions screen: its symbol, title and
// subtitle, and at the end a green check mark when it is granted, else a
// "Grant" button.
class PermissionRow : public QWidget {
    Q_OBJECT
public:
    PermissionRow(SymbolIcon icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    void setGranted(bool granted);
    bool granted() const { return _granted; }
    QPushButton& grantButton() const { return *_grant; }

signals:
    void grantRequested();

private:
    bool _granted = false;
    QStackedWidget* _end = nullptr; // the button, or the check mark
    SymbolIconLabel* _check = nullptr;
    QPushButton* _grant = nullptr;
};

// The first onboarding step: asks for the two permissions remote desktop
// needs. It checks them as it is made (the application root makes it when it
// shows it) and again every second while it lives, so that a permission
// granted in the system's settings shows without the user doing anything.
// "Continue" is enabled once both are granted. Main thread only.
class PermissionsOnboardingView : public OnboardingScreen {
    Q_OBJECT
public:
    // What the screen asks of the permissions service; tests substitute it.
    struct Environment {
        std::function<QCoro::Task<PermissionsStatus>()> check;
        std::function<QCoro::Task<void>()> requestScreenRecording;
        std::function<QCoro::Task<void>()> requestAccessibility;
        std::chrono::milliseconds pollInterval{1000};
        // The wait after a request before the permissions are read again.
        std::chrono::milliseconds afterRequest{500};
    };
    // The shared permissions service.
    static Environment productionEnvironment();

    PermissionsOnboardingView(Environment environment, std::function<void()> onComplete,
                              QWidget* parent = nullptr);
    ~PermissionsOnboardingView() override;

    PermissionRow& screenRecording() const { return *_screenRecording; }
    PermissionRow& accessibility() const { return *_accessibility; }
    QPushButton& continueButton() const { return *_continue; }

private:
    QCoro::Task<void> checkPermissions();
    QCoro::Task<void> grant(std::function<QCoro::Task<void>()> request);

    Environment _environment;
    std::function<void()> _onComplete;
    PermissionRow* _screenRecording = nullptr;
    PermissionRow* _accessibility = nullptr;
    QPushButton* _continue = nullptr;
    QTimer _poll;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
