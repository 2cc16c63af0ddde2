/*
 * Paints and operates a custom button: fill() gives the background and paintContent() the inside,
 * while this code adds the rounded box, the focus outline, the hover and focus signals, and Return
 * and Enter as click keys. Those keys and the accessibility press action both go through click(),
 * so they reach the same clicked signal as the mouse. An adapter, created on demand by a factory
 * that the first instance installs, presents the button to assistive tools.
 */
#include "app/ui/pressable.h"

#include "app/ui/app_theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>

namespace zib {

namespace {

constexpr qreal kCornerRadius = 6;
constexpr qreal kFocusOutlineWidth = 1.5;

// A pressable as accessibility sees it: a button named by its accessible
// name, described by its tool tip, with its selected state and value, that
// the press action clicks.
class PressableAccessible : public QAccessibleWidget {
public:
    explicit PressableAccessible(Pressable* pressable)
        : QAccessibleWidget(pressable, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override {
        // The base class would take the description from QWidget's own tool tip and has no value
        // to give, so these kinds are answered from the Pressable.
        switch (kind) {
        case QAccessible::Name:
            return pressable()->accessibleName();
        case QAccessible::Description:
            return pressable()->toolTipLines().join(QLatin1Char('\n'));
        case QAccessible::Value:
            return pressable()->accessibleValue();
        default:
            return QAccessibleWidget::text(kind);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selected = pressable()->isSelected();
        return state;
    }

    QStringList actionNames() const override {
        // The names listed here must be ones that doAction() handles; the base adds its own, such
        // as setting the focus.
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (action == pressAction()) {
            // click() does nothing on a disabled button, so no check is needed here.
            pressable()->click();
        } else {
            QAccessibleWidget::doAction(action);
        }
    }

private:
    // The cast holds because the constructor accepts only a Pressable.
    Pressable* pressable() const { return static_cast<Pressable*>(widget()); }
};

// Accessibility asks for each class of an object, most derived first.
QAccessibleInterface* accessibleFor(const QString& className, QObject* object) {
    // For a subclass, nullptr on its own name lets Qt go on to its base classes until Pressable's
    // name matches.
    if (className == QLatin1String(Pressable::staticMetaObject.className())) {
        return new PressableAccessible(static_cast<Pressable*>(object));
    }
    return nullptr;
}

} // namespace

Pressable::Pressable(QWidget* parent)
    : QAbstractButton(parent)
    , _toolTip(new PlainToolTip(*this)) {
    // A local static is initialised once however many buttons are made, so the factory is
    // installed a single time.
    static const bool accessible = [] {
        QAccessible::installFactory(accessibleFor);
        return true;
    }();
    Q_UNUSED(accessible);
    // Focus comes by the Tab key and not by a click, so clicking does not bring up the focus
    // outline.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

void Pressable::setSelected(bool selected) {
    if (_selected != selected) {
        _selected = selected;
        update();
    }
}

void Pressable::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (const QColor colour = fill(); colour.alpha() != 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(box, kCornerRadius, kCornerRadius);
    }
    paintContent(painter);
    // Drawn after the content, so the content cannot cover it.
    if (hasFocus()) {
        painter.setPen(QPen(AppTheme::accent, kFocusOutlineWidth));
        painter.setBrush(Qt::NoBrush);
        // A stroke is centred on its path. Moving the path in by half the width, 0.75, keeps the
        // whole outline inside the box.
        const qreal inset = kFocusOutlineWidth / 2;
        painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), kCornerRadius, kCornerRadius);
    }
}

void Pressable::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // The flag is set before the signal goes out, so a listener already sees the new state;
    // leaveEvent() keeps the same order.
    _hovered = true;
    update();
    Q_EMIT hoveredChanged(true);
}

void Pressable::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    _hovered = false;
    update();
    Q_EMIT hoveredChanged(false);
}

void Pressable::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    Q_EMIT focusedChanged(true);
}

void Pressable::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    Q_EMIT focusedChanged(false);
}

void Pressable::keyPressEvent(QKeyEvent* event) {
    // Space is the button's own (pressed on press, clicked on release).
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // The keypad's Enter carries the keypad modifier, so that one is ignored; with Shift or Ctrl
    // the key goes to the base class. Returning early leaves the event accepted, so it does not
    // travel on to the parent.
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

} // namespace zib
