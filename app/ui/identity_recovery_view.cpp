/*
 * Lays out the recovery screen as a centred column and runs its retry and reset actions as
 * coroutines. A click goes through a guard on the busy flag into a shared runner, which swaps the
 * buttons for a spinner while the action runs. An action may destroy the view, so coroutines and
 * timer callbacks hold a weak reference to a liveness token and test it before touching a member.
 * The owner's later problems arrive through one setter that refreshes the texts and the reset
 * button.
 */
#include "app/ui/identity_recovery_view.h"

#include "app/ui/app_theme.h"
#include "app/ui/busy_spinner.h"
#include "app/ui/identity_recovery_texts.h"
#include "app/ui/lifecycle_prompts.h"
#include "app/ui/symbol_icon.h"
#include "async/future.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace zib {

namespace {

constexpr int kIconSize = 56;
constexpr int kTitleTextSize = 20;
constexpr int kContentWidth = 440;
constexpr int kSpinnerSize = 24;
const QString kSeparator = QStringLiteral("\u00b7");

// Plain text format keeps Qt from reading a text as markup. Wrapping lets the height follow the
// fixed column width.
QLabel* centredLabel(QWidget* parent, bool secondary = false) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    if (secondary) {
        label->setProperty(AppTheme::secondaryLabel, true);
    }
    return label;
}

// A small button that reads like a link.
QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The places are filled lowest number first: %1 takes the accent colour as #rrggbb, %2 the
    // text size in pixels.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: transparent; color: %1; padding: 2px 4px; "
                       "font-size: %2px; font-weight: normal; }"
                       "QPushButton:hover { text-decoration: underline; }")
            .arg(AppTheme::accent.name(QColor::HexRgb))
            .arg(AppTheme::smallTextSize));
    return button;
}

QLabel* separator(QWidget* parent) {
    auto* label = new QLabel(kSeparator, parent);
    label->setProperty(AppTheme::secondaryLabel, true);
    return label;
}

} // namespace

IdentityRecoveryView::IdentityRecoveryView(const IdentityKeyException& exception, int pairedCount,
                                           Callbacks callbacks, Environment environment, QWidget* parent)
    : QWidget(parent)
    , _exception(exception)
    , _pairedCount(pairedCount)
    , _callbacks(std::move(callbacks))
    , _environment(std::move(environment)) {
    // Defaults are filled in once here, so the later calls need no check for an empty function.
    if (!_environment.confirmReset) {
        _environment.confirmReset = [](int count, QWidget* parent) {
            return showResetIdentityConfirmation(count, parent);
        };
    }
    if (!_environment.startTimer) {
        _environment.startTimer = [this](std::chrono::milliseconds duration, std::function<void()> fire) {
            // With the view as context object, Qt drops the shot when the view is destroyed first.
            // A substituted timer may lack this, so the callback itself checks too.
            QTimer::singleShot(duration, this, std::move(fire));
        };
    }

    // A column of fixed width in the middle: the wrapped texts take the
    // height they need at that width.
    auto* outer = new QVBoxLayout(this);
    outer->addStretch();
    auto* middle = new QHBoxLayout;
    middle->addStretch();
    auto* content = new QWidget(this);
    content->setFixedWidth(kContentWidth);
    middle->addWidget(content);
    middle->addStretch();
    outer->addLayout(middle);
    outer->addStretch();
    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);

    _icon = new SymbolIconLabel(SymbolIcon::warning, AppTheme::warning, kIconSize, content);
    column->addWidget(_icon, 0, Qt::AlignHCenter);
    _title = centredLabel(content);
    _title->setText(IdentityRecoveryTexts::title);
    // The theme's style sheet sets every widget's text size: a font would not hold.
    _title->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: bold;").arg(kTitleTextSize));
    column->addWidget(_title);
    _explanation = centredLabel(content);
    column->addWidget(_explanation);
    _consequence = centredLabel(content);
    _consequence->setText(IdentityRecoveryTexts::consequence);
    column->addWidget(_consequence);

    auto* panel = new QFrame(content);
    panel->setObjectName(QStringLiteral("identityProblemPanel"));
    // The selector names this one frame because QLabel derives from QFrame: a plain QFrame rule
    // would also give the labels inside the rounded background. The object name above must match
    // the one written here.
    panel->setStyleSheet(
        QStringLiteral("QFrame#identityProblemPanel { background-color: %1; border-radius: 8px; }"
                       "QFrame#identityProblemPanel QLabel { background-color: transparent; }")
            .arg(AppTheme::surface.name(QColor::HexRgb)));
    auto* panelColumn = new QVBoxLayout(panel);
    panelColumn->setContentsMargins(14, 12, 14, 12);
    panelColumn->setSpacing(4);
    _summary = centredLabel(panel);
    _summary->setStyleSheet(QStringLiteral("font-weight: 600;"));
    panelColumn->addWidget(_summary);
    _pairedSummary = centredLabel(panel, true);
    panelColumn->addWidget(_pairedSummary);
    column->addWidget(panel);

    _actions = new QStackedWidget(content);
    auto* buttons = new QWidget(_actions);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addStretch();
    _tryAgain = new QPushButton(QStringLiteral("Try Again"), buttons);
    buttonRow->addWidget(_tryAgain);
    _reset = new QPushButton(QStringLiteral("Reset and Re-pair\u2026"), buttons);
    _reset->setObjectName(QLatin1String(AppTheme::outlinedButton));
    buttonRow->addWidget(_reset);
    buttonRow->addStretch();
    _actions->addWidget(buttons);
    auto* busyPage = new QWidget(_actions);
    auto* busyRow = new QHBoxLayout(busyPage);
    busyRow->setContentsMargins(0, 0, 0, 0);
    busyRow->addWidget(new BusySpinner(kSpinnerSize, busyPage), 0, Qt::AlignCenter);
    _actions->addWidget(busyPage);
    // The stack's size hint covers its largest page, so this has to follow both addWidget calls.
    // With the height fixed, the column does not move when the spinner replaces the buttons.
    _actions->setFixedHeight(_actions->sizeHint().height());
    column->addWidget(_actions);
    connect(_tryAgain, &QPushButton::clicked, this, [this] { tryAgain(); });
    connect(_reset, &QPushButton::clicked, this, [this] { resetAfterConfirmation(); });

    _links = new QWidget(content);
    auto* linkRow = new QHBoxLayout(_links);
    linkRow->setContentsMargins(0, 0, 0, 0);
    linkRow->setSpacing(2);
    linkRow->addStretch();
    auto* copy = linkButton(QStringLiteral("Copy Details"), _links);
    connect(copy, &QPushButton::clicked, this, [this] { copyDetails(); });
    linkRow->addWidget(copy);
    // Decided once, at construction: without a callback there is neither link nor separator, so
    // the click handler can call it unchecked. The Quit link is made in either case and checks its
    // callback on the click.
    if (_callbacks.openLog) {
        linkRow->addWidget(separator(_links));
        auto* openLog = linkButton(QStringLiteral("Open Log"), _links);
        connect(openLog, &QPushButton::clicked, this, [this] { _callbacks.openLog(); });
        linkRow->addWidget(openLog);
    }
    linkRow->addWidget(separator(_links));
    auto* quit = linkButton(QStringLiteral("Quit"), _links);
    connect(quit, &QPushButton::clicked, this, [this] {
        if (_callbacks.quit) {
            _callbacks.quit();
        }
    });
    linkRow->addWidget(quit);
    linkRow->addStretch();
    column->addWidget(_links);

    _transient = centredLabel(content, true);
    QSizePolicy keepsItsPlace = _transient->sizePolicy();
    // The hidden label still takes its space in the layout, so the column does not jump when a
    // message appears or goes.
    keepsItsPlace.setRetainSizeWhenHidden(true);
    _transient->setSizePolicy(keepsItsPlace);
    _transient->hide();
    column->addWidget(_transient);

    // Comes last because it writes to labels and a button created above.
    _showProblem();
}

IdentityRecoveryView::~IdentityRecoveryView() {
    // Drops the token before the base class deletes the child widgets, so a coroutine or timer
    // that resumes from now on sees it expired.
    _alive.reset();
}

// Changes neither the busy state nor a transient message, so it can be called while an action is
// running.
void IdentityRecoveryView::setProblem(const IdentityKeyException& exception, int pairedCount) {
    _exception = exception;
    _pairedCount = pairedCount;
    _showProblem();
}

void IdentityRecoveryView::_showProblem() {
    const IdentityProblem problem = _exception.problem();
    _explanation->setText(IdentityRecoveryTexts::explanation(problem));
    _summary->setText(IdentityRecoveryTexts::summary(problem));
    _pairedSummary->setText(IdentityRecoveryTexts::pairedSummary(_pairedCount));
    _reset->setVisible(IdentityRecoveryTexts::offersReset(problem));
}

QStringList IdentityRecoveryView::texts() const {
    return {_title->text(), _explanation->text(), _consequence->text(), _summary->text(),
            _pairedSummary->text()};
}

QStringList IdentityRecoveryView::shownButtons() const {
    QStringList shown;
    for (const QPushButton* button : {_tryAgain, _reset}) {
        // Asks whether the button would show if the view did, so the answer also holds before the
        // window is on screen. The stack hides the page that is not current, which is why the list
        // is empty while busy.
        if (button->isVisibleTo(this)) {
            shown.append(button->text());
        }
    }
    return shown;
}

QStringList IdentityRecoveryView::shownLinks() const {
    QStringList shown;
    const QLayout* row = _links->layout();
    for (int i = 0; i < row->count(); ++i) {
        const QWidget* item = row->itemAt(i)->widget();
        // The stretches at both ends of the row are layout items without a widget.
        if (!item || !item->isVisibleTo(this)) {
            continue;
        }
        if (const auto* button = qobject_cast<const QPushButton*>(item)) {
            shown.append(button->text());
        } else if (const auto* label = qobject_cast<const QLabel*>(item)) {
            shown.append(label->text());
        }
    }
    return shown;
}

QString IdentityRecoveryView::transientMessage() const {
    // A hidden label keeps its last text, so visibility decides and not the text.
    return _transient->isVisibleTo(this) ? _transient->text() : QString();
}

void IdentityRecoveryView::tryAgain() {
    if (!_busy && _callbacks.retry) {
        // A QCoro task starts running at once, so busy is set before this returns and a second
        // click is turned away by the guard.
        spawn(_run(_callbacks.retry));
    }
}

void IdentityRecoveryView::resetAfterConfirmation() {
    // Checks the problem again, not just the button's visibility, because this method can also be
    // called directly.
    if (!_busy && _callbacks.reset && IdentityRecoveryTexts::offersReset(_exception.problem())) {
        spawn(_confirmAndReset());
    }
}

void IdentityRecoveryView::copyDetails() {
    QGuiApplication::clipboard()->setText(IdentityRecoveryTexts::details(_exception));
    _transient->setText(QStringLiteral("Details copied"));
    _transient->show();
    const int generation = ++_transientGeneration;
    const std::weak_ptr<bool> alive = _alive;
    _environment.startTimer(kDetailsCopiedDuration, [this, alive, generation] {
        // The token is tested first, since the captured view pointer may no longer be valid.
        // Copying at 0 s and again at 3 s gives generations 1 and 2: the timer firing at 4 s finds
        // 1 against 2 and leaves the message, and the one at 7 s hides it.
        if (!alive.expired() && generation == _transientGeneration) {
            _transient->hide();
        }
    });
}

QCoro::Task<void> IdentityRecoveryView::_confirmAndReset() {
    const std::weak_ptr<bool> alive = _alive;
    auto asking = _environment.confirmReset(_pairedCount, window());
    const bool confirmed = co_await asking;
    // The wait may have outlived the view, so the token is tested before the busy flag is read.
    // Busy is not set while the question is open, so a retry could have begun meanwhile; the reset
    // is then dropped.
    if (alive.expired() || !confirmed || _busy) {
        co_return;
    }
    auto resetting = _run(_callbacks.reset);
    co_await resetting;
}

// Takes the action by value so that the coroutine frame owns it: the view's own copy goes with the
// view, possibly while the action still runs.
QCoro::Task<void> IdentityRecoveryView::_run(std::function<QCoro::Task<void>()> action) {
    // The action may end this view (a retry that succeeds turns the
    // application into its normal root): nothing of it is touched then.
    const std::weak_ptr<bool> alive = _alive;
    _setBusy(true);
    try {
        auto running = action();
        co_await running;
    } catch (...) {
        if (!alive.expired()) {
            _setBusy(false);
        }
        // Passes the failure on to whoever awaits this task, after the buttons are back.
        throw;
    }
    if (!alive.expired()) {
        _setBusy(false);
    }
}

void IdentityRecoveryView::_setBusy(bool busy) {
    _busy = busy;
    // The indexes follow the order in which the constructor added the pages: 0 the buttons, 1 the
    // spinner.
    _actions->setCurrentIndex(busy ? 1 : 0);
}

} // namespace zib
