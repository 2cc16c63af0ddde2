/*
 * Drives one pairing attempt at a time through PairingService and redraws the screen from the
 * state it reports. beginAttempt() gives the service a listener, onState() stores the reported
 * state, and showState() derives the widgets' visibility from it. The attempt counter and the
 * _alive token decide whether a report still counts. The buttons lead out through the callbacks
 * or, for a retry, back to beginAttempt().
 */
#include "app/ui/pairing_onboarding_view.h"

#include "app/ui/app_theme.h"
#include "app/ui/busy_spinner.h"
#include "app/ui/symbol_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zib {

namespace {

constexpr int kCodeTextSize = 34;
constexpr int kBadgeSize = 20;
constexpr int kSymbolSize = 48;
constexpr int kSpinnerSize = 28;
const QColor kSuccess = AppTheme::streaming;

// kind becomes the object name, which a style sheet's #name selector can match; null leaves the
// name empty.
QPushButton* button(const QString& text, const char* kind, QWidget* parent) {
    auto* made = new QPushButton(text, parent);
    if (kind) {
        made->setObjectName(QString::fromLatin1(kind));
    }
    return made;
}

// A numbered step: a filled accent circle with the number in white, and its text.
QWidget* step(int number, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* badge = new QLabel(QString::number(number), row);
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(kBadgeSize, kBadgeSize);
    // Half the badge's size as corner radius turns the square into a circle: 20 px gives a radius
    // of 10 px.
    badge->setStyleSheet(
        QStringLiteral("background: %1; color: white; border-radius: %2px; font-weight: bold;")
            .arg(AppTheme::accent.name())
            .arg(kBadgeSize / 2));
    auto* label = new QLabel(text, row);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(badge);
    layout->addWidget(label, 1);
    return row;
}

} // namespace

// service is kept by reference and must outlive the view, since the destructor still calls it.
PairingOnboardingView::PairingOnboardingView(PairingService& service, Callbacks callbacks, bool headless,
                                             QWidget* parent, double timeScale)
    : OnboardingScreen(QStringLiteral("Connect Your iPhone"), parent)
    , _service(service)
    , _callbacks(std::move(callbacks))
    , _headless(headless)
    , _timeScale(timeScale) {
    QVBoxLayout& layout = content();
    layout.addStretch();
    _spinner = new BusySpinner(kSpinnerSize, this);
    layout.addWidget(_spinner, 0, Qt::AlignHCenter);
    _symbol = new SymbolIconLabel(SymbolIcon::check, kSuccess, kSymbolSize, this);
    layout.addWidget(_symbol, 0, Qt::AlignHCenter);
    _steps = new QWidget(this);
    auto* steps = new QVBoxLayout(_steps);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->addWidget(step(1, QStringLiteral("Open the ZIB app on your iPhone"), _steps));
    steps->addWidget(step(2, QStringLiteral("Enter this code:"), _steps));
    layout.addWidget(_steps, 0, Qt::AlignHCenter);
    _code = new QLabel(this);
    _code->setAlignment(Qt::AlignCenter);
    _code->setTextFormat(Qt::PlainText);
    _code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont codeFont = _code->font();
    codeFont.setPixelSize(kCodeTextSize);
    codeFont.setBold(true);
    _code->setFont(codeFont);
    layout.addWidget(_code);
    _status = new QLabel(this);
    _status->setAlignment(Qt::AlignCenter);
    layout.addWidget(_status);
    layout.addStretch();

    QHBoxLayout& buttons = buttonRow();
    _later = button(QStringLiteral("I'll do this later"), AppTheme::textButton, this);
    _skip = button(QStringLiteral("Skip"), AppTheme::outlinedButton, this);
    _again = button(QStringLiteral("Try Again"), nullptr, this);
    _done = button(QStringLiteral("Done"), nullptr, this);
    for (QPushButton* each : {_later, _skip, _again, _done}) {
        buttons.addWidget(each, each == _done ? 1 : 0);
    }
    connect(_later, &QPushButton::clicked, this, [this] { later(); });
    connect(_skip, &QPushButton::clicked, this, [this] { _callbacks.skip(); });
    connect(_again, &QPushButton::clicked, this, [this] { tryAgain(); });
    connect(_done, &QPushButton::clicked, this, [this] { _callbacks.complete(); });

    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, [this] { beginAttempt(); });
    // Drawn once from the initial idle state. The attempt starts last because its listener uses
    // the widgets and the timer set up above.
    showState();
    beginAttempt();
}

PairingOnboardingView::~PairingOnboardingView() {
    _retryTimer.stop();
    // This has to come before cancelPairing(): _alive is still held while the destructor's body
    // runs, so only the changed counter keeps a state reported during the cancel from reaching a
    // view that is going away.
    ++_attempt; // stop listening
    if (_service.state() == PairingState::waitingForClient || _service.state() == PairingState::generating) {
        _service.cancelPairing();
    }
}

void PairingOnboardingView::beginAttempt() {
    const int attempt = ++_attempt;
    _service.startPairing([this, attempt, alive = std::weak_ptr<bool>(_alive)](PairingState state) {
        // The token is tested first, because reading _attempt goes through this and needs a living
        // view. The number then sorts out old attempts: once attempt 2 has begun, a late state
        // from the listener that captured 1 is dropped.
        if (!alive.expired() && attempt == _attempt) {
            onState(state);
        }
    });
}

void PairingOnboardingView::onState(PairingState state) {
    _state = state;
    showState();
    // The policy is told of each accepted state on any host, but only a headless one acts on the
    // delay it returns.
    if (const auto delay = _policy.onState(state); delay && _headless) {
        // The scaling is done in fractional milliseconds and cut to whole ones at the end: a delay
        // of 5 s with a scale of 0.5 gives 2500 ms. Starting a timer that already runs restarts
        // it, so at most one retry is pending.
        _retryTimer.start(std::chrono::milliseconds(static_cast<std::int64_t>(
            std::chrono::duration<double, std::milli>(*delay).count() * _timeScale)));
    }
}

void PairingOnboardingView::showState() {
    const bool waiting = _state == PairingState::waitingForClient;
    // Idle counts as starting, so the spinner shows even before the service has reported anything.
    const bool starting = _state == PairingState::idle || _state == PairingState::generating;
    const bool failed = _state == PairingState::timeout || _state == PairingState::error;
    _spinner->setVisible(starting);
    _symbol->setVisible(failed || _state == PairingState::success);
    if (_state == PairingState::success) {
        _symbol->setIcon(SymbolIcon::check, kSuccess);
    } else if (_state == PairingState::timeout) {
        _symbol->setIcon(SymbolIcon::clock, AppTheme::secondaryText);
    } else {
        // This branch also runs while starting or waiting; the symbol is hidden then, so its icon
        // does not matter.
        _symbol->setIcon(SymbolIcon::warning, AppTheme::warning);
    }
    _steps->setVisible(waiting);
    _code->setVisible(waiting);
    // Outside the waiting state the label is emptied, so an expired code does not stay behind in
    // the hidden widget. If the service has no code, the formatter gets an empty string.
    _code->setText(waiting ? PairingService::formatCodeForScreen(_service.code().value_or(QString()))
                           : QString());
    _status->setText(statusText());
    _status->setVisible(!waiting);
    _later->setVisible(starting || waiting);
    _skip->setVisible(failed);
    _again->setVisible(failed);
    _done->setVisible(_state == PairingState::success);
}

QString PairingOnboardingView::statusText() const {
    switch (_state) {
    case PairingState::idle:
    case PairingState::generating:
        return QStringLiteral("Generating code...");
    case PairingState::waitingForClient:
        return {};
    case PairingState::success:
        return QStringLiteral("Paired Successfully!");
    case PairingState::timeout:
        return QStringLiteral("Timed Out");
    case PairingState::error:
        return QStringLiteral("Pairing Failed");
    }
    // The switch has no default, so a compiler can warn when a state is added without a text. This
    // return covers a value outside the enum.
    return {};
}

QString PairingOnboardingView::shownCode() const {
    // isVisibleTo() tells whether the label would show if this view were shown, so the answer is
    // right even before the window is on screen. buttons() relies on the same rule.
    return _code->isVisibleTo(this) ? _code->text() : QString();
}

QList<QPushButton*> PairingOnboardingView::buttons() const {
    QList<QPushButton*> shown;
    for (QPushButton* each : {_later, _skip, _again, _done}) {
        if (each->isVisibleTo(this)) {
            shown << each;
        }
    }
    return shown;
}

void PairingOnboardingView::later() {
    // Raising the counter first mutes the listener, so the cancellation below does not flash
    // another state on the screen. The callback runs last, when neither the timer nor the listener
    // can act any more.
    ++_attempt;
    _retryTimer.stop();
    _service.cancelPairing();
    _callbacks.skip();
}

void PairingOnboardingView::tryAgain() {
    // A pending headless retry would otherwise fire later and replace the attempt started here.
    // The counter moves only in beginAttempt(), so a state the old listener receives during
    // reset() still counts.
    _retryTimer.stop();
    _service.reset();
    beginAttempt();
}

} // namespace zib
