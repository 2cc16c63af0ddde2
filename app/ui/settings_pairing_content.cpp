/*
 * Builds every widget of the panel once and afterwards only shows, hides and refills them.
 * setState is the one place that turns an attempt's state into what is visible, and the
 * constructor ends by calling it, so the panel is consistent before its owner reports anything.
 * Button presses go out through the two callbacks and change nothing here; the panel waits for the
 * next setState. The read-back methods ask the widgets themselves, so there is no second copy of
 * the state to keep in step.
 */
#include "app/ui/settings_pairing_content.h"

#include "app/ui/app_theme.h"
#include "app/ui/busy_spinner.h"
#include "app/ui/settings_blocks.h"
#include "app/ui/shown_text.h"
#include "app/ui/symbol_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zib {

namespace {

constexpr int kCodeTextSize = 28;
constexpr int kIconSize = 28;
constexpr int kSpinnerSize = 24;
constexpr int kPadding = 16;
// The error text comes from the signaling server or the network: at most
// this many characters of it are shown.
constexpr qsizetype kMaxShownErrorText = 200;

} // namespace

PairingContent::PairingContent(Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , _callbacks(std::move(callbacks)) {
    showCardThrough(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(10);
    _spinner = new BusySpinner(kSpinnerSize, this);
    layout->addWidget(_spinner, 0, Qt::AlignHCenter);
    _icon = new SymbolIconLabel(SymbolIcon::check, AppTheme::streaming, kIconSize, this);
    layout->addWidget(_icon, 0, Qt::AlignHCenter);
    _code = new QLabel(this);
    _code->setTextFormat(Qt::PlainText);
    _code->setAlignment(Qt::AlignCenter);
    _code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont codeFont = _code->font();
    codeFont.setPixelSize(kCodeTextSize);
    codeFont.setBold(true);
    _code->setFont(codeFont);
    // Repeats the size and weight as a style sheet because a font set by a style sheet takes
    // precedence over one given to setFont.
    _code->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: bold;").arg(kCodeTextSize));
    layout->addWidget(_code);
    // Error texts come from outside: shown as written, never as markup.
    _text = new QLabel(this);
    _text->setTextFormat(Qt::PlainText);
    _text->setAlignment(Qt::AlignCenter);
    _text->setWordWrap(true);
    layout->addWidget(_text);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    _cancel = new QPushButton(QStringLiteral("Cancel"), this);
    _cancel->setObjectName(QLatin1String(AppTheme::textButton));
    _retry = new QPushButton(QStringLiteral("Retry"), this);
    buttons->addWidget(_cancel);
    buttons->addWidget(_retry);
    buttons->addStretch();
    layout->addLayout(buttons);
    // Both callbacks must be set by the owner: they are called unchecked, and an empty
    // std::function throws when called.
    connect(_cancel, &QPushButton::clicked, this, [this] { _callbacks.cancel(); });
    connect(_retry, &QPushButton::clicked, this, [this] { _callbacks.retry(); });
    setState(PairingState::idle, std::nullopt, std::nullopt);
}

void PairingContent::setState(PairingState state, const std::optional<QString>& code,
                              const std::optional<QString>& errorText) {
    const bool starting = state == PairingState::idle || state == PairingState::generating;
    const bool waiting = state == PairingState::waitingForClient;
    const bool failed = state == PairingState::timeout || state == PairingState::error;
    QString text;
    switch (state) {
    case PairingState::idle:
    case PairingState::generating:
        text = QStringLiteral("Generating code...");
        break;
    case PairingState::waitingForClient:
        text = QStringLiteral("Enter this code on your iPhone");
        break;
    case PairingState::success:
        text = QStringLiteral("Paired!");
        _icon->setIcon(SymbolIcon::check, AppTheme::streaming);
        break;
    case PairingState::timeout:
        text = QStringLiteral("Timed out");
        _icon->setIcon(SymbolIcon::clock, AppTheme::secondaryText);
        break;
    case PairingState::error:
        // A missing or empty error text falls back to "Failed", so the warning icon never stands
        // above an empty line.
        text = errorText && !errorText->isEmpty() ? shortened(*errorText, kMaxShownErrorText)
                                                  : QStringLiteral("Failed");
        _icon->setIcon(SymbolIcon::warning, AppTheme::warning);
        break;
    }
    // Exactly one of spinner, icon and code is visible in each state: the spinner while starting,
    // the code while waiting, the icon otherwise. That is why the switch sets an icon only for
    // success, timeout and error.
    _spinner->setVisible(starting);
    _icon->setVisible(!starting && !waiting);
    _code->setVisible(waiting);
    // Emptied outside waitingForClient, so the hidden label keeps no code from an earlier attempt.
    _code->setText(waiting ? PairingService::formatCodeForScreen(code.value_or(QString())) : QString());
    _text->setText(text);
    // Success is the only state with neither button; timeout and error show both.
    _cancel->setVisible(starting || waiting || failed);
    _retry->setVisible(failed);
}

QString PairingContent::shownCode() const {
    // isVisibleTo ignores whether the panel's own window is on screen, so the answer is right even
    // while the page is hidden.
    return _code->isVisibleTo(this) ? _code->text() : QString();
}

QString PairingContent::text() const {
    return _text->text();
}

QList<QPushButton*> PairingContent::buttons() const {
    QList<QPushButton*> shown;
    for (QPushButton* each : {_cancel, _retry}) {
        if (each->isVisibleTo(this)) {
            shown << each;
        }
    }
    return shown;
}

} // namespace zib
