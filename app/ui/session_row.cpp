/*
 * Draws one session row from a stored Content and reports the request to end the session.
 * setContent is the entry point: it copies the new values, hands selection, accessibility texts
 * and tool tip to the base class, then asks for layout and repaint. The fonts, sizeHint and
 * paintContent read that stored copy, while fill reads the selection kept by the base. resizeEvent
 * places the actions button, and paintContent measures the text's right edge from it. Hover, focus
 * and the menu's visibility meet in updateActionsOpacity.
 */
#include "app/ui/session_row.h"

#include "app/ui/app_theme.h"
#include "app/ui/sidebar_icon_button.h"
#include "app/ui/sidebar_row_style.h"

#include <QMenu>
#include <QPainter>

namespace zib {

namespace {

constexpr int kVerticalPadding = 6;
constexpr int kLineSpacing = 2;
constexpr int kDotDiameter = 6;
// Kept free whether or not the dot is drawn, so a title doesn't shift sideways when its session
// starts or stops waiting.
constexpr int kDotColumn = 12;
constexpr int kPhoneIconSize = 12;
constexpr int kGap = 4;

const QString kInUseOn = QStringLiteral("In use on ");

} // namespace

SessionRow::SessionRow(QWidget* parent)
    : Pressable(parent)
    , _actions(new SidebarIconButton(SidebarIcon::more, SidebarIconButton::kRowSize, {}, {}, this))
    , _menu(new QMenu(this)) {
    setToolTipDelay(kToolTipDelay);
    _menu->addAction(QStringLiteral("End Session\u2026"), this, &SessionRow::endRequested);
    // The menu opens with its top left corner at the button's bottom left corner; popup() returns
    // at once, so the menu's action arrives later through endRequested.
    connect(_actions, &Pressable::clicked, this,
            [this] { _menu->popup(_actions->mapToGlobal(QPoint(0, _actions->height()))); });
    // An open menu can take the pointer and the focus away from the row, so this flag keeps the
    // button lit until the menu hides.
    connect(_menu, &QMenu::aboutToShow, this, [this] {
        _menuOpen = true;
        updateActionsOpacity();
    });
    connect(_menu, &QMenu::aboutToHide, this, [this] {
        _menuOpen = false;
        updateActionsOpacity();
    });
    connect(this, &Pressable::hoveredChanged, this, &SessionRow::updateActionsOpacity);
    connect(this, &Pressable::focusedChanged, this, &SessionRow::updateActionsOpacity);
    connect(_actions, &Pressable::focusedChanged, this, &SessionRow::updateActionsOpacity);
    updateActionsOpacity();
}

void SessionRow::setContent(const Content& content) {
    if (content == _content) {
        return;
    }
    _content = content;
    // The selection lives twice: here for fill(), and in _content for the bold title. Change it
    // through setContent so that both agree.
    setSelected(content.selected);
    setAccessibleName(content.title);
    setAccessibleValue(content.waiting ? kWaitingText : QString());
    QStringList lines{content.title};
    if (content.subtitle) {
        lines << *content.subtitle;
    }
    if (content.holderLabel) {
        lines << kInUseOn + *content.holderLabel;
    }
    if (content.waiting) {
        lines << kWaitingText;
    }
    setToolTipLines(lines);
    const QString actions = QStringLiteral("Actions for ") + content.title;
    _actions->setLabel(actions, actions);
    // A subtitle that comes or goes changes sizeHint's height, so the layout must ask again;
    // update() alone would repaint at the old size.
    updateGeometry();
    update();
}

QFont SessionRow::titleFont() const {
    QFont font = this->font();
    font.setBold(_content.selected);
    return font;
}

QFont SessionRow::subtitleFont() const {
    QFont font = this->font();
    font.setPixelSize(AppTheme::smallTextSize);
    return font;
}

// The width leaves out the texts because paintContent elides them to fit; the height grows by the
// second line when there is a subtitle.
QSize SessionRow::sizeHint() const {
    int height = kVerticalPadding * 2 + QFontMetrics(titleFont()).height();
    if (_content.subtitle) {
        height += kLineSpacing + QFontMetrics(subtitleFont()).height();
    }
    return {SidebarRowStyle::kPadding * 2 + kDotColumn + SidebarIconButton::kRowSize, height};
}

QColor SessionRow::fill() const {
    return SidebarRowStyle::fill(isSelected(), isHovered());
}

void SessionRow::resizeEvent(QResizeEvent* event) {
    Pressable::resizeEvent(event);
    _actions->move(width() - SidebarRowStyle::kPadding / 2 - _actions->width(),
                   (height() - _actions->height()) / 2);
}

void SessionRow::paintContent(QPainter& painter) {
    const QFontMetrics titleMetrics(titleFont());
    const int left = SidebarRowStyle::kPadding;
    const int textLeft = left + kDotColumn;
    // With the button at x = 200 the text ends at 196. A phone icon then fills 184 to 196 and
    // moves the end of the text to 180, for the subtitle as well.
    int textRight = _actions->x() - kGap;
    const int titleTop = kVerticalPadding;
    const int titleCentre = titleTop + titleMetrics.height() / 2;

    if (_content.waiting) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppTheme::accent);
        painter.drawEllipse(QPointF(left + kDotDiameter / 2.0, titleCentre), kDotDiameter / 2.0,
                            kDotDiameter / 2.0);
    }
    if (_content.holderLabel) {
        textRight -= kPhoneIconSize;
        paintSidebarIcon(
            painter, SidebarIcon::phone,
            QRectF(textRight, titleCentre - kPhoneIconSize / 2.0, kPhoneIconSize, kPhoneIconSize),
            AppTheme::secondaryText);
        textRight -= kGap;
    }
    // A very narrow row would give a negative width; zero keeps the rectangles and the eliding
    // valid.
    const int textWidth = qMax(0, textRight - textLeft);
    painter.setPen(Qt::white);
    painter.setFont(titleFont());
    painter.drawText(QRect(textLeft, titleTop, textWidth, titleMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(_content.title, Qt::ElideRight, textWidth));
    if (_content.subtitle) {
        const QFontMetrics subtitleMetrics(subtitleFont());
        painter.setPen(AppTheme::secondaryText);
        painter.setFont(subtitleFont());
        painter.drawText(QRect(textLeft, titleTop + titleMetrics.height() + kLineSpacing, textWidth,
                               subtitleMetrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         subtitleMetrics.elidedText(*_content.subtitle, Qt::ElideMiddle, textWidth));
    }
}

void SessionRow::updateActionsOpacity() {
    const bool lit = isHovered() || hasFocus() || _actions->hasFocus() || _menuOpen;
    _actions->setOpacity(lit ? 1.0 : kDimmedActionsOpacity);
}

} // namespace zib
