#pragma once

#include "app/signaling/pairing_retry_policy.h"
#include "app/signaling/pairing_service.h"
#include "app/ui/onboarding_screen.h"

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace zib {

class BusySpinner;
class SymbolIconLabel;

// The onboarding step that pairs the first phone: it starts an attempt as it
// is made (the application root makes it when it shows it), shows the code
// while the service waits for a phone (as "ABC – DEF"), then success, a
// timeout or an error with their buttons. On a headless host
// (ZIB_HEADLESS=1) it starts the next attempt itself after a timeout or an
// error, as PairingRetryPolicy says. When it goes away it stops the retry and
// cancels an attempt still waiting for the phone. Main thread only.
class PairingOnboardingView : public OnboardingScreen {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> complete; // "Done" after a phone paired
        std::function<void()> skip;     // "Skip", and "I'll do this later"
    };

    // headless: retry on its own; timeScale shortens the retry delays (tests).
    PairingOnboardingView(PairingService& service, Callbacks callbacks, bool headless,
                          QWidget* parent = nullptr, double timeScale = 1.0);
    ~PairingOnboardingView() override;

    PairingState state() const { return _state; }
    QString statusText() const;
    QString shownCode() const;
    // The buttons shown now, left to right.
    QList<QPushButton*> buttons() const;

private:
    void beginAttempt();
    void onState(PairingState state);
    void showState();
    void later();
    void tryAgain();

    PairingService& _service;
    Callbacks _callbacks;
    bool _headless;
    double _timeScale;
    PairingRetryPolicy _policy;
    QTimer _retryTimer;
    PairingState _state = PairingState::idle;
    // Each attempt's listener carries its number: a replaced attempt's late
    // states are ignored.
    int _attempt = 0;
    BusySpinner* _spinner = nullptr;
    SymbolIconLabel* _symbol = nullptr;
    QLabel* _status = nullptr;
    QLabel* _code = nullptr;
    QWidget* _steps = nullptr;
    QPushButton* _later = nullptr;
    QPushButton* _done = nullptr;
    QPushButton* _skip = nullptr;
    QPushButton* _again = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
