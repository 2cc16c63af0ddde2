#pragma once

#include "app/identity/identity_key_exception.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace zib {

class SymbolIconLabel;

// The screen shown when the host's identity key cannot be loaded: the
// problem, what it means, how many phones are paired, and the ways out
// ("Try Again", a reset after confirmation, copying the details, the log
// file, quitting). While an action runs a spinner replaces the two
// buttons. The identity recovery application makes it and runs the actions.
// Main thread only.
class IdentityRecoveryView : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDetailsCopiedDuration{4000};

    struct Callbacks {
        std::function<QCoro::Task<void>()> retry;
        std::function<QCoro::Task<void>()> reset; // run after the user confirmed
        std::function<void()> quit;
        std::function<void()> openLog; // empty: there is no log file
    };
    // What the view asks of its surroundings; tests substitute them.
    struct Environment {
        // The question before a reset; yields the user's yes. Default: the reset dialog.
        std::function<QCoro::Task<bool>(int pairedCount, QWidget* parent)> confirmReset;
        // Starts a one-shot timer that fires on this view's thread; the view ignores
        // a fire after it went. Default: a single-shot QTimer.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> startTimer;
    };

    IdentityRecoveryView(const IdentityKeyException& exception, int pairedCount, Callbacks callbacks,
                         Environment environment = {}, QWidget* parent = nullptr);
    ~IdentityRecoveryView() override;

    // Shows another problem, or the same one with a new count of phones.
    void setProblem(const IdentityKeyException& exception, int pairedCount);

    bool busy() const { return _busy; }
    // The texts top to bottom: title, explanation, consequence, summary, paired summary.
    QStringList texts() const;
    // The buttons shown now, left to right (none while busy).
    QStringList shownButtons() const;
    // The link row as shown, separators included.
    QStringList shownLinks() const;
    // The transient message under the links; empty when none is shown.
    QString transientMessage() const;
    SymbolIconLabel* icon() const { return _icon; }

    // The actions behind the buttons and links.
    void tryAgain();
    void resetAfterConfirmation();
    void copyDetails();

private:
    // Runs the action with the view busy; clears busy when it ends, also when
    // it fails (the failure then goes on to the caller).
    QCoro::Task<void> _run(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> _confirmAndReset();
    void _setBusy(bool busy);
    void _showProblem();

    IdentityKeyException _exception;
    int _pairedCount = 0;
    Callbacks _callbacks;
    Environment _environment;
    bool _busy = false;
    int _transientGeneration = 0; // a newer message outlives the timer of an older one

    SymbolIconLabel* _icon = nullptr;
    QLabel* _title = nullptr;
    QLabel* _explanation = nullptr;
    QLabel* _consequence = nullptr;
    QLabel* _summary = nullptr;
    QLabel* _pairedSummary = nullptr;
    QStackedWidget* _actions = nullptr; // the buttons, or the spinner
    QPushButton* _tryAgain = nullptr;
    QPushButton* _reset = nullptr;
    QWidget* _links = nullptr;
    QLabel* _transient = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
