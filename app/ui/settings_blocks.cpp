/*
 * Builds and paints the settings page's widgets, which share one set of sizes and colours. A Card
 * paints the rounded panel itself, and its style sheet makes labels and containers marked by
 * showCardThrough transparent so that the panel shows behind them. The switch and the tab row
 * don't change their own state on a click: they call onToggle or onSelect, and the owner answers
 * with setChecked or setSelected. RowButton and SectionTab leave their content to child widgets,
 * which must let the mouse through to the button.
 */
#include "app/ui/settings_blocks.h"

#include "app/ui/app_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace zib {

namespace {

constexpr qreal kCardRadius = 10;
constexpr int kRowHorizontalPadding = 16;
constexpr int kRowVerticalPadding = 10;
constexpr int kRowMinimumHeight = 44;
constexpr int kDividerIndent = 16;
constexpr int kDotDiameter = 8;
constexpr QSize kSwitchSize{38, 22};
constexpr int kSwitchKnobInset = 2;
constexpr qreal kDisabledOpacity = 0.4;
constexpr int kTabIconSize = 16;
constexpr int kTabSpacing = 4;

const QColor kHoverFill{255, 255, 255, 14};
// The accent colour at an alpha of 36 out of 255, about 14 percent, so the card or page still
// shows through the selected tab.
const QColor kSelectedTabFill{AppTheme::accent.red(), AppTheme::accent.green(), AppTheme::accent.blue(), 36};
const QColor kSwitchOffTrack{0x48, 0x48, 0x4A};

// The object name the card's style sheet makes see-through.
const QString kSeeThrough = QStringLiteral("settingsSeeThrough");

// HexRgb leaves out the alpha, so a half transparent colour would come out opaque here.
QString colourRule(const QColor& colour) {
    return QStringLiteral("color: %1; background: transparent;").arg(colour.name(QColor::HexRgb));
}

} // namespace

SectionHeader::SectionHeader(const QString& title, QWidget* parent)
    : QLabel(title.toUpper(), parent) {
    setTextFormat(Qt::PlainText);
    // The weight comes from this font, while the size is repeated in the style sheet below, since
    // a style sheet's font size takes precedence over the widget's font.
    QFont small = font();
    small.setPixelSize(AppTheme::smallTextSize);
    small.setWeight(QFont::DemiBold);
    setFont(small);
    setStyleSheet(colourRule(AppTheme::secondaryText) +
                  QStringLiteral(" font-size: %1px;").arg(AppTheme::smallTextSize));
    // The same left inset as a card row's label, so the title lines up with the rows below it.
    setContentsMargins(kRowHorizontalPadding, 0, 0, 0);
}

QLabel* settingsNote(const QString& text, QWidget* parent) {
    auto* note = new QLabel(text, parent);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setProperty(AppTheme::secondaryLabel, true);
    note->setStyleSheet(colourRule(AppTheme::secondaryText) +
                        QStringLiteral(" font-size: %1px;").arg(AppTheme::smallTextSize));
    note->setContentsMargins(kRowHorizontalPadding, 0, kRowHorizontalPadding, 0);
    return note;
}

// The mark is the object name, so it replaces a name set before, and a later setObjectName removes
// it. It takes effect inside a Card, whose style sheet selects that name.
void showCardThrough(QWidget* container) {
    container->setObjectName(kSeeThrough);
}

Card::Card(QWidget* parent)
    : QFrame(parent)
    , _rows(new QVBoxLayout(this)) {
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(0);
    // The application's style sheet gives every label and plain widget the
    // page's colour: inside the card they stay see-through.
    setStyleSheet(
        QStringLiteral("QLabel { background: transparent; } QWidget#%1 { background: transparent; }")
            .arg(kSeeThrough));
}

// The divider goes before the new row and not after the old one, so the last row has no line under
// it. Three rows added with the default give five layout items: row, divider, row, divider, row.
// The card becomes the row's parent and deletes it.
void Card::addRow(QWidget* row, bool divider) {
    if (divider && _rows->count() > 0) {
        _rows->addWidget(new CardDivider(this));
    }
    row->setParent(this);
    _rows->addWidget(row);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppTheme::surface);
    painter.drawRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
}

CardDivider::CardDivider(QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(1);
    setAttribute(Qt::WA_TranslucentBackground);
}

void CardDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Starts 16 pixels in and runs to the right edge: a divider 400 pixels wide paints 384 of
    // them.
    painter.fillRect(QRect(kDividerIndent, 0, width() - kDividerIndent, 1), AppTheme::divider);
}

// Runs the other constructor first, which sets the see-through mark and the minimum height, then
// adds the layout. The label takes the spare width, which pushes the control to the right edge. A
// null control leaves a row with just its label.
CardRow::CardRow(const QString& label, QWidget* control, QWidget* parent)
    : CardRow(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kRowHorizontalPadding, kRowVerticalPadding, kRowHorizontalPadding,
                               kRowVerticalPadding);
    _label = new QLabel(label, this);
    _label->setTextFormat(Qt::PlainText);
    layout->addWidget(_label, 1);
    if (control) {
        layout->addWidget(control, 0, Qt::AlignVCenter);
    }
}

// Leaves _label null, so label() returns null for a row of custom content.
CardRow::CardRow(QWidget* parent)
    : QWidget(parent) {
    showCardThrough(this);
    setMinimumHeight(kRowMinimumHeight);
}

RowButton::RowButton(const QString& accessibleName, QWidget* parent)
    : Pressable(parent) {
    setAccessibleName(accessibleName);
    setMinimumHeight(kRowMinimumHeight);
}

// Reaches the children present at the time of the call, nested ones included, so call it after the
// content has been added. A child added later could take the click instead of the row.
void RowButton::adoptChildren() {
    for (QWidget* child : findChildren<QWidget*>()) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
}

// isDown() keeps the fill while Space holds the button down, even when the pointer is elsewhere.
QColor RowButton::fill() const {
    return isHovered() || isDown() ? kHoverFill : Qt::transparent;
}

StatusDot::StatusDot(QWidget* parent)
    : QWidget(parent) {
    setFixedSize(kDotDiameter, kDotDiameter);
    setAttribute(Qt::WA_TranslucentBackground);
}

void StatusDot::setOn(bool on) {
    if (_on != on) {
        _on = on;
        update();
    }
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_on ? AppTheme::streaming : AppTheme::secondaryText);
    painter.drawEllipse(QRectF(rect()));
}

SettingsSwitch::SettingsSwitch(const QString& accessibleName, QWidget* parent)
    : QAbstractButton(parent) {
    setCheckable(true);
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSwitchSize);
}

QSize SettingsSwitch::sizeHint() const {
    return kSwitchSize;
}

// QAbstractButton calls this for a click, and its own version would flip the state at once.
// Leaving that out keeps the old state on show until the owner decides. setChecked doesn't come
// through here, so the owner's answer can't call onToggle again.
void SettingsSwitch::nextCheckState() {
    // The owner sets the new state once it is stored.
    if (onToggle) {
        onToggle(!isChecked());
    }
}

void SettingsSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        painter.setOpacity(kDisabledOpacity);
    }
    // Half a pixel in on each side leaves room for the focus outline. The 38 by 22 switch gets a
    // track of 37 by 21, with a corner radius of 10.5 that makes the ends round.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    painter.setPen(hasFocus() ? QPen(Qt::white, 1.5) : Qt::NoPen);
    painter.setBrush(isChecked() ? AppTheme::accent : kSwitchOffTrack);
    painter.drawRoundedRect(track, radius, radius);
    // For that track the knob is 21 - 2 * 2 = 17 wide. It sits at x = 2.5 when off and at 37.5 - 2
    // - 17 = 18.5 when on, so the gap to the end is the same both ways.
    const qreal knob = track.height() - 2 * kSwitchKnobInset;
    const qreal x = isChecked() ? track.right() - kSwitchKnobInset - knob : track.left() + kSwitchKnobInset;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + kSwitchKnobInset, knob, knob));
}

SectionTab::SectionTab(SymbolIcon icon, const QString& title, QWidget* parent)
    : Pressable(parent)
    , _icon(new SymbolIconLabel(icon, AppTheme::secondaryText, kTabIconSize, this))
    , _title(new QLabel(title, this)) {
    setAccessibleName(title);
    _title->setTextFormat(Qt::PlainText);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(6);
    layout->addWidget(_icon);
    layout->addWidget(_title);
    _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Gives the icon and the title their first colours, so it has to run after both exist.
    setSelectedTab(false);
}

void SectionTab::setSelectedTab(bool selected) {
    setSelected(selected);
    const QColor colour = selected ? AppTheme::accent : AppTheme::secondaryText;
    _icon->setIcon(_icon->icon(), colour);
    // The style sheet is replaced as a whole, so the bold weight goes away when the tab is no
    // longer selected.
    _title->setStyleSheet(colourRule(colour) + (selected ? QStringLiteral(" font-weight: 600;") : QString()));
}

// Selection wins over hover: pointing at the selected tab doesn't change its fill.
QColor SectionTab::fill() const {
    if (isSelected()) {
        return kSelectedTabFill;
    }
    return isHovered() ? kHoverFill : Qt::transparent;
}

SectionTabs::SectionTabs(QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kTabSpacing);
    layout->addStretch();
    // The order here sets the index that onSelect reports and setSelected takes: 0 for General, 1
    // for Support, 2 for About.
    const std::pair<SymbolIcon, QString> tabs[] = {
        {SymbolIcon::general, QStringLiteral("General")},
        {SymbolIcon::support, QStringLiteral("Support")},
        {SymbolIcon::about, QStringLiteral("About")},
    };
    for (const auto& [icon, title] : tabs) {
        auto* tab = new SectionTab(icon, title, this);
        // Read before the tab is appended, so it equals the tab's place in _tabs; the lambda keeps
        // its own copy.
        const int index = static_cast<int>(_tabs.size());
        connect(tab, &QAbstractButton::clicked, this, [this, index] {
            if (onSelect) {
                onSelect(index);
            }
        });
        layout->addWidget(tab);
        _tabs.append(tab);
    }
    layout->addStretch();
    setSelected(0);
}

// Visits each tab so that the earlier one loses its highlight. An index that matches no tab leaves
// none highlighted.
void SectionTabs::setSelected(int index) {
    _selected = index;
    for (int i = 0; i < _tabs.size(); ++i) {
        _tabs.at(i)->setSelectedTab(i == index);
    }
}

} // namespace zib
