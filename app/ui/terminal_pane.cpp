/*
 * Stacks a terminal view, a covering overlay and an empty state in one black widget. The layout
 * places only the label and button; the view and the overlay get the pane's whole rectangle by
 * hand, in setView and again on each resize. Clicks on the button and the overlay's request leave
 * as the pane's own signals.
 */
#include "app/ui/terminal_pane.h"

#include "app/ui/app_theme.h"
#include "app/ui/holder_overlay.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace zib {

namespace {

constexpr int kEmptyStateSpacing = 12;

} // namespace

TerminalPane::TerminalPane(QWidget* parent)
    : QWidget(parent)
    , _overlay(new HolderOverlay(this))
    , _empty(new QLabel(QStringLiteral("No terminal sessions"), this))
    , _newTerminal(new QPushButton(QStringLiteral("New Terminal"), this)) {
    // The label lies on the pane's black, not on the theme's panel colour.
    _empty->setStyleSheet(QStringLiteral("background: transparent; color: %1;")
                              .arg(AppTheme::secondaryText.name(QColor::HexRgb)));
    _empty->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(kEmptyStateSpacing);
    layout->addStretch();
    layout->addWidget(_empty, 0, Qt::AlignHCenter);
    layout->addWidget(_newTerminal, 0, Qt::AlignHCenter);
    layout->addStretch();
    _overlay->hide();
    connect(_newTerminal, &QPushButton::clicked, this, &TerminalPane::newSessionRequested);
    connect(_overlay, &HolderOverlay::takeControlRequested, this, &TerminalPane::takeControlRequested);
}

void TerminalPane::setView(QWidget* view) {
    if (_view) {
        // Deletion waits for the event loop, so the old view is hidden now to keep it from showing
        // beside its replacement.
        _view->hide();
        _view->deleteLater();
    }
    _view = view;
    _empty->setVisible(!view);
    _newTerminal->setVisible(!view);
    if (view) {
        view->setGeometry(rect());
        // A view swapped in while the overlay is up starts disabled. isHidden tells whether the
        // overlay itself was hidden, even when the window is not on screen yet.
        view->setEnabled(_overlay->isHidden());
        view->show();
        _overlay->raise();
    }
}

void TerminalPane::setHolderLabel(const std::optional<QString>& label) {
    if (label) {
        _overlay->setHolderLabel(*label);
    }
    if (_view) {
        _view->setEnabled(!label);
    }
    // The overlay appears only over a view, and setView does not show it, so the label is to be
    // set after the view.
    _overlay->setVisible(label.has_value() && _view);
    _overlay->raise();
}

void TerminalPane::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), Qt::black);
}

void TerminalPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (_view) {
        _view->setGeometry(rect());
    }
    _overlay->setGeometry(rect());
}

} // namespace zib
