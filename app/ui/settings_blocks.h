#pragma once

#include "app/ui/pressable.h"
#include "app/ui/symbol_icon.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QWidget>
#include <functional>

class QVBoxLayout;

namespace zib {

// The pieces the settings page is built of: section titles, rounded cards of
// rows, dividers, the status dot, switches and the tab row. Main thread only.

// A section's title: upper case, small grey letters.
class SectionHeader : public QLabel {
    Q_OBJECT
public:
    explicit SectionHeader(const QString& title, QWidget* parent = nullptr);
};

// A small grey note under a card.
QLabel* settingsNote(const QString& text, QWidget* parent);

// Marks a plain container inside a card as see-through, so the card's own
// colour shows behind it whatever the application's style sheet says.
void showCardThrough(QWidget* container);

// A rounded panel of rows, a divider between each two.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr);

    // Adds row last, after a divider when there are rows already (unless
    // the row draws its own).
    void addRow(QWidget* row, bool divider = true);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* _rows = nullptr;
};

// A thin line between two rows, indented from the card's left edge.
class CardDivider : public QWidget {
    Q_OBJECT
public:
    explicit CardDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row of a card: a label with a control at its end.
class CardRow : public QWidget {
    Q_OBJECT
public:
    CardRow(const QString& label, QWidget* control, QWidget* parent = nullptr);
    // A row of custom content, laid out by the caller.
    explicit CardRow(QWidget* parent = nullptr);

    QLabel* label() const { return _label; }

private:
    QLabel* _label = nullptr;
};

// The clickable form of a row: the whole row is one button (Enter, Space and
// a click press it) whose children are its content; it shows the hover.
class RowButton : public Pressable {
    Q_OBJECT
public:
    explicit RowButton(const QString& accessibleName, QWidget* parent = nullptr);
    // Lets the row's child widgets pass the pointer to the row.
    void adoptChildren();

protected:
    QColor fill() const override;
    void paintContent(QPainter&) override {}
};

// An 8-pixel circle: green when on, grey when off.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return _on; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool _on = false;
};

// An on/off switch whose owner decides what it shows: a click (or Space)
// asks through onToggle with the value the user wants, and the switch changes
// only when the owner calls setChecked. So a switch whose change failed keeps
// showing the stored value.
class SettingsSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSwitch(const QString& accessibleName, QWidget* parent = nullptr);

    std::function<void(bool wanted)> onToggle;

    QSize sizeHint() const override;

protected:
    void nextCheckState() override;
    void paintEvent(QPaintEvent* event) override;
};

// One tab: its icon and title; the selected tab in the accent colour.
class SectionTab : public Pressable {
    Q_OBJECT
public:
    SectionTab(SymbolIcon icon, const QString& title, QWidget* parent = nullptr);
    void setSelectedTab(bool selected);

protected:
    QColor fill() const override;
    void paintContent(QPainter&) override {}

private:
    SymbolIconLabel* _icon = nullptr;
    QLabel* _title = nullptr;
};

// The row of tabs; clicking a tab (or Enter/Space on it) selects it.
class SectionTabs : public QWidget {
    Q_OBJECT
public:
    explicit SectionTabs(QWidget* parent = nullptr);

    void setSelected(int index);
    int selected() const { return _selected; }
    SectionTab* tab(int index) const { return _tabs.at(index); }

    std::function<void(int index)> onSelect;

private:
    QList<SectionTab*> _tabs;
    int _selected = 0;
};

} // namespace zib
