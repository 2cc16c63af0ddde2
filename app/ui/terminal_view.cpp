#include "app/ui/terminal_view.h"

#include "app/ui/terminal_key_map.h"
#include "app/ui/terminal_link_finder.h"
#include "app/ui/terminal_palette.h"
#include "app/ui/terminal_row_painter.h"
#include "app/ui/terminal_shortcuts.h"
#include "terminal/terminal_engine.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleHints>
#include <algorithm>

namespace zib {

namespace {

using terminal::MouseButton;
using terminal::MouseEventType;

// A wheel notch, in eighths of a degree.
constexpr int kWheelNotch = 120;
constexpr int kMaxClicks = 3;

int reportBits(Qt::KeyboardModifiers modifiers) {
    return ((modifiers & Qt::ShiftModifier) ? 4 : 0) | ((modifiers & Qt::AltModifier) ? 8 : 0) |
           ((modifiers & Qt::ControlModifier) ? 16 : 0);
}

MouseButton mouseButton(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton:
        return MouseButton::left;
    case Qt::MiddleButton:
        return MouseButton::middle;
    case Qt::RightButton:
        return MouseButton::right;
    default:
        return MouseButton::none;
    }
}

} // namespace

TerminalView::TerminalView(terminal::TerminalEngine& engine, QWidget* parent)
    : QWidget(parent)
    , _engine(engine)
    , _viewport(engine)
    , _frameClock([this] { catchUp(); })
    , _showingAlternate(engine.isAlternateScreenActive())
    , _openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    if (QScreen* display = QGuiApplication::primaryScreen()) {
        _frameClock.setRefreshRate(display->refreshRate());
    }
    connect(&_blinkTimer, &QTimer::timeout, this, [this] {
        _blinkOn = !_blinkOn;
        if (const auto row = cursorViewRow()) {
            update(rowsRect(*row, *row));
        }
    });
    // What the engine damaged before the view existed is on screen already.
    _engine.takeDamage();
}

TerminalView::~TerminalView() {
    _output.cancel();
}

TerminalView* TerminalView::forSession(const std::shared_ptr<TerminalSession>& session, QWidget* parent) {
    auto* view = new TerminalView(session->controller(), parent);
    view->_session = session;
    view->_output = session->output().listen([view](const QByteArray&) { view->screenChanged(); });
    return view;
}

TerminalViewFactory TerminalView::factory() {
    return [](const std::shared_ptr<TerminalSession>& session, QWidget* parent) -> QWidget* {
        return forSession(session, parent);
    };
}

void TerminalView::screenChanged() {
    _frameClock.request();
}

int TerminalView::columns() const {
    return _engine.screen().columns();
}

int TerminalView::rows() const {
    return _engine.screen().rows();
}

QRect TerminalView::cellRect(int viewRow, int column, int width) const {
    return {kMargin + column * _font.cellWidth(), kMargin + viewRow * _font.cellHeight(),
            width * _font.cellWidth(), _font.cellHeight()};
}

QRect TerminalView::rowsRect(int firstViewRow, int lastViewRow) const {
    return QRect(cellRect(firstViewRow, 0, columns()).topLeft(),
                 cellRect(lastViewRow, 0, columns()).bottomRight());
}

QString TerminalView::selectedText() {
    catchUp();
    return _selection.text(_viewport, _engine.screen());
}

TerminalPoint TerminalView::pointAt(QPointF position) const {
    const int column =
        std::clamp(static_cast<int>((position.x() - kMargin) / _font.cellWidth()), 0, columns() - 1);
    const int row =
        std::clamp(static_cast<int>((position.y() - kMargin) / _font.cellHeight()), 0, rows() - 1);
    return {_viewport.lineAt(row), column};
}

// ---- Repainting ----

void TerminalView::catchUp() {
    const terminal::TerminalDamage damage = _engine.takeDamage();
    _viewport.linesScrolledOff(damage.scrolledOff());
    syncBlink();
    if (_engine.isAlternateScreenActive() != _showingAlternate) {
        _showingAlternate = _engine.isAlternateScreenActive();
        _selection.clear();
        _hoveredLink.reset();
        _viewport.scrollToBottom();
        update();
        return;
    }
    if (damage.isWholeScreen() || (_viewport.scrollOffset() > 0 && damage.scrolledOff() > 0)) {
        update();
        return;
    }
    QRegion dirty;
    for (int row = 0; row < rows(); ++row) {
        const int viewRow = row + _viewport.scrollOffset();
        if (viewRow < rows() && damage.isRowDirty(row)) {
            dirty += rowsRect(viewRow, viewRow);
        }
    }
    if (!dirty.isEmpty()) {
        update(dirty);
    }
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int newColumns = std::max(1, (width() - 2 * kMargin) / _font.cellWidth());
    const int newRows = std::max(1, (height() - 2 * kMargin) / _font.cellHeight());
    _engine.resize(newColumns, newRows);
    _selection.clear();
    _hoveredLink.reset();
    _viewport.scrollToBottom();
    update();
}

void TerminalView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const bool reversed = _engine.isReverseVideo();
    const QRect grid = rowsRect(0, rows() - 1);
    for (const QRect& margin : (QRegion(event->rect()) - grid)) {
        painter.fillRect(margin, TerminalPalette::colors({}, reversed).background);
    }
    TerminalRowPainter rowPainter(painter, _font, _engine.screen(), reversed);
    const QRect area = event->rect() & grid;
    if (area.isEmpty()) {
        return;
    }
    const int first = (area.top() - kMargin) / _font.cellHeight();
    const int last = std::min(rows() - 1, (area.bottom() - kMargin) / _font.cellHeight());
    const std::optional<int> cursorRow = cursorViewRow();
    const bool blockCursor = isBlockCursorShown();
    for (int viewRow = first; viewRow <= last; ++viewRow) {
        const std::int64_t line = _viewport.lineAt(viewRow);
        TerminalRowPainter::Overlay overlay;
        std::tie(overlay.selectedFrom, overlay.selectedTo) = _selection.columns(line, columns());
        if (_hoveredLink && _hoveredLink->line == line) {
            overlay.linkFrom = _hoveredLink->from;
            overlay.linkTo = _hoveredLink->to;
        }
        if (blockCursor && cursorRow == viewRow) {
            overlay.blockCursor = _engine.cursor().column;
        }
        rowPainter.paint(_viewport.cells(line), columns(), cellRect(viewRow, 0).topLeft(), overlay);
    }
    paintCursor(rowPainter);
    paintPreedit(painter);
}

std::optional<int> TerminalView::cursorViewRow() const {
    const terminal::TerminalEngine::Cursor cursor = _engine.cursor();
    const std::int64_t row = _viewport.viewRowOf(_viewport.screenTop() + cursor.row);
    if (!cursor.visible || row < 0 || row >= rows()) {
        return std::nullopt;
    }
    return static_cast<int>(row);
}

bool TerminalView::isBlockCursorShown() const {
    const terminal::TerminalEngine::Cursor cursor = _engine.cursor();
    return hasFocus() && _preedit.isEmpty() &&
           cursor.shape == terminal::TerminalEngine::Cursor::Shape::block && (_blinkOn || !cursor.blinking);
}

void TerminalView::paintCursor(TerminalRowPainter& painter) {
    const std::optional<int> row = cursorViewRow();
    if (!row || isBlockCursorShown()) {
        return;
    }
    const terminal::TerminalEngine::Cursor cursor = _engine.cursor();
    const auto cells = _engine.screen().row(cursor.row);
    const int width = std::max(1, terminal::cellWidth(cells, cursor.column));
    const QPoint origin = cellRect(*row, cursor.column).topLeft();
    if (!hasFocus()) {
        painter.paintCursor(origin, width, TerminalRowPainter::CursorMark::hollowBlock);
    } else if (_preedit.isEmpty() && (_blinkOn || !cursor.blinking)) {
        using Shape = terminal::TerminalEngine::Cursor::Shape;
        if (cursor.shape != Shape::block) {
            painter.paintCursor(origin, width,
                                cursor.shape == Shape::bar ? TerminalRowPainter::CursorMark::bar
                                                           : TerminalRowPainter::CursorMark::underline);
        }
    }
}

// Text being composed in an input method shows at the cursor, underlined,
// until it is committed.
void TerminalView::paintPreedit(QPainter& painter) {
    const std::optional<int> row = cursorViewRow();
    if (_preedit.isEmpty() || !row) {
        return;
    }
    const QRect cell = cellRect(*row, _engine.cursor().column);
    QFont font = _font.font(TerminalFont::regular);
    font.setUnderline(true);
    const QRect text(cell.topLeft(), QSize(QFontMetrics(font).horizontalAdvance(_preedit), cell.height()));
    painter.fillRect(text, TerminalPalette::defaultBackground);
    painter.setFont(font);
    painter.setPen(TerminalPalette::defaultForeground);
    painter.drawText(QPointF(text.left(), text.top() + _font.ascent()), _preedit);
}

// ---- Cursor blink ----

void TerminalView::syncBlink() {
    const terminal::TerminalEngine::Cursor cursor = _engine.cursor();
    const int interval = QGuiApplication::styleHints()->cursorFlashTime() / 2;
    const bool blink = hasFocus() && cursor.blinking && cursor.visible && interval > 0;
    if (!blink) {
        _blinkTimer.stop();
        _blinkOn = true;
    } else if (!_blinkTimer.isActive()) {
        _blinkTimer.start(interval);
    }
}

void TerminalView::restartBlink() {
    _blinkOn = true;
    _blinkTimer.stop();
    syncBlink();
}

void TerminalView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    restartBlink();
    if (const auto row = cursorViewRow()) {
        update(rowsRect(*row, *row));
    }
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    syncBlink();
    if (const auto row = cursorViewRow()) {
        update(rowsRect(*row, *row));
    }
}

// ---- Keyboard ----

bool TerminalView::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && isEnabled()) {
        // Every key goes to the program except the window's own shortcuts.
        if (!TerminalShortcuts::isShortcut(*static_cast<QKeyEvent*>(event))) {
            event->accept();
        }
        return true;
    }
    return QWidget::event(event);
}

// Tab and Shift+Tab belong to the program, not to focus navigation.
bool TerminalView::focusNextPrevChild(bool) {
    return false;
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    if (handleClipboardKey(*event) || TerminalKeyMap::send(*event, _engine)) {
        afterInput();
        event->accept();
        return;
    }
    // The modifiers of a modifier's own event may tell the state before it.
    if (event->key() == Qt::Key_Control) {
        updateHover(_pointer, event->modifiers() | Qt::ControlModifier);
    }
    QWidget::keyPressEvent(event);
}

void TerminalView::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Control) {
        updateHover(_pointer, event->modifiers() & ~Qt::ControlModifier);
    }
    QWidget::keyReleaseEvent(event);
}

bool TerminalView::handleClipboardKey(const QKeyEvent& event) {
    const Qt::KeyboardModifiers held = event.modifiers() & ~Qt::KeypadModifier;
    if (held != (Qt::ControlModifier | Qt::ShiftModifier)) {
        return false;
    }
    if (event.key() == Qt::Key_C) {
        copySelection(false);
        return true;
    }
    if (event.key() == Qt::Key_V) {
        paste(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
        return true;
    }
    return false;
}

// Input for the program: the view follows it to the bottom, the pointer
// gets out of the way, and the cursor shows at once.
void TerminalView::afterInput() {
    if (_viewport.scrollToBottom()) {
        update();
    }
    if (!_pointerHidden) {
        _pointerHidden = true;
        setCursor(Qt::BlankCursor);
    }
    restartBlink();
    if (const auto row = cursorViewRow()) {
        update(rowsRect(*row, *row));
    }
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) {
        _engine.sendText(event->commitString());
        afterInput();
    }
    _preedit = event->preeditString();
    if (const auto row = cursorViewRow()) {
        update(rowsRect(*row, *row));
    }
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle: {
        const std::optional<int> row = cursorViewRow();
        return row ? cellRect(*row, _engine.cursor().column) : QRect();
    }
    case Qt::ImFont:
        return _font.font(TerminalFont::regular);
    case Qt::ImHints:
        return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    default:
        return QWidget::inputMethodQuery(query);
    }
}

// ---- Clipboard ----

void TerminalView::copySelection(bool primary) {
    const QString text = selectedText();
    if (text.isEmpty()) {
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!primary) {
        clipboard->setText(text, QClipboard::Clipboard);
    } else if (clipboard->supportsSelection()) {
        clipboard->setText(text, QClipboard::Selection);
    }
}

void TerminalView::paste(const QString& text) {
    if (!text.isEmpty() && _engine.paste(text)) {
        afterInput();
    }
}

// ---- Mouse ----

// The program gets the mouse when it asked for it, unless Shift is held:
// Shift selects, as in other terminals.
bool TerminalView::reportsMouse(Qt::KeyboardModifiers modifiers) const {
    return _engine.mouseTrackingMode() != 0 && !(modifiers & Qt::ShiftModifier);
}

// The grid as the mouse encoder sees it: the margin is its padding.
terminal::TerminalMouseEncoder::Geometry TerminalView::mouseGeometry() const {
    return {columns() * _font.cellWidth() + 2 * kMargin, rows() * _font.cellHeight() + 2 * kMargin,
            _font.cellWidth(), _font.cellHeight(), kMargin};
}

bool TerminalView::reportMouse(MouseEventType kind, const QMouseEvent& event) {
    MouseButton button = mouseButton(event.button());
    if (kind == MouseEventType::motion) {
        button = mouseButton(event.buttons() & Qt::LeftButton     ? Qt::LeftButton
                             : event.buttons() & Qt::MiddleButton ? Qt::MiddleButton
                             : event.buttons() & Qt::RightButton  ? Qt::RightButton
                                                                  : Qt::NoButton);
    }
    const QPoint at = event.position().toPoint();
    return _engine.sendMouse({kind, button, at.x(), at.y(), reportBits(event.modifiers())}, mouseGeometry(),
                             event.buttons() != Qt::NoButton);
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
    press(event);
}

// Qt turns the second press of a double click into this event; the view
// counts clicks itself (up to three).
void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    press(event);
}

void TerminalView::press(QMouseEvent* event) {
    catchUp();
    showPointer();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (event->button() == Qt::LeftButton && (modifiers & Qt::ControlModifier)) {
        updateHover(event->position(), modifiers);
        if (_hoveredLink) {
            _openUrl(_hoveredLink->url);
            return;
        }
    }
    if (reportsMouse(modifiers)) {
        _reporting = reportMouse(MouseEventType::press, *event) || _reporting;
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->supportsSelection()) {
            paste(clipboard->text(QClipboard::Selection));
        }
        return;
    }
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const TerminalPoint point = pointAt(event->position());
    static constexpr TerminalSelection::Unit kUnits[] = {
        TerminalSelection::Unit::cell, TerminalSelection::Unit::word, TerminalSelection::Unit::line};
    _selection.start(point, kUnits[countClick(point) - 1], _viewport, _engine.screen());
    _selecting = true;
    update();
}

// 1, 2 or 3 for a press that is the first, second or third on one cell in
// quick succession; a fourth starts again.
int TerminalView::countClick(const TerminalPoint& point) {
    const bool quick = _sinceLastClick.isValid() &&
                       _sinceLastClick.elapsed() <= QGuiApplication::styleHints()->mouseDoubleClickInterval();
    _clicks = quick && point == _lastClick ? _clicks % kMaxClicks + 1 : 1;
    _lastClick = point;
    _sinceLastClick.start();
    return _clicks;
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    catchUp();
    showPointer();
    updateHover(event->position(), event->modifiers());
    if (_selecting && (event->buttons() & Qt::LeftButton)) {
        _selection.extend(pointAt(event->position()), _viewport, _engine.screen());
        update();
        return;
    }
    if (reportsMouse(event->modifiers())) {
        reportMouse(MouseEventType::motion, *event);
    }
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    if (_selecting && event->button() == Qt::LeftButton) {
        _selecting = false;
        copySelection(true);
        return;
    }
    if (_reporting) {
        reportMouse(MouseEventType::release, *event);
        _reporting = event->buttons() != Qt::NoButton;
    }
}

void TerminalView::wheelEvent(QWheelEvent* event) {
    catchUp();
    _wheelRemainder += event->angleDelta().y();
    const int notches = _wheelRemainder / kWheelNotch;
    _wheelRemainder %= kWheelNotch;
    event->accept();
    if (notches == 0) {
        return;
    }
    const QPoint at = event->position().toPoint();
    if (reportsMouse(event->modifiers())) {
        const MouseButton button = notches > 0 ? MouseButton::wheelUp : MouseButton::wheelDown;
        for (int i = 0; i < std::abs(notches); ++i) {
            _engine.sendMouse({MouseEventType::press, button, at.x(), at.y(), reportBits(event->modifiers())},
                              mouseGeometry(), false);
        }
        return;
    }
    if (_engine.isAlternateScreenActive()) {
        // A full-screen program that does not take the mouse scrolls with
        // the arrow keys.
        const auto key = notches > 0 ? terminal::TerminalKey::up : terminal::TerminalKey::down;
        for (int i = 0; i < std::abs(notches) * kWheelLines; ++i) {
            _engine.sendKey(key);
        }
        return;
    }
    if (_viewport.scrollBy(notches * kWheelLines)) {
        _hoveredLink.reset();
        update();
    }
}

// ---- Pointer and links ----

void TerminalView::updateHover(QPointF position, Qt::KeyboardModifiers modifiers) {
    _pointer = position;
    std::optional<HoveredLink> hovered;
    if ((modifiers & Qt::ControlModifier) && rect().contains(position.toPoint())) {
        const TerminalPoint point = pointAt(position);
        if (const auto link =
                TerminalLinkFinder::linkAt(_viewport.cells(point.line), point.column, _engine.screen())) {
            hovered = HoveredLink{point.line, link->from, link->to, link->url};
        }
    }
    const auto rowOf = [this](const std::optional<HoveredLink>& link) -> std::optional<int> {
        if (!link) {
            return std::nullopt;
        }
        const std::int64_t row = _viewport.viewRowOf(link->line);
        return row >= 0 && row < rows() ? std::optional(static_cast<int>(row)) : std::nullopt;
    };
    const bool same = hovered.has_value() == _hoveredLink.has_value() &&
                      (!hovered || (hovered->line == _hoveredLink->line &&
                                    hovered->from == _hoveredLink->from && hovered->to == _hoveredLink->to));
    if (same) {
        return;
    }
    for (const auto row : {rowOf(_hoveredLink), rowOf(hovered)}) {
        if (row) {
            update(rowsRect(*row, *row));
        }
    }
    _hoveredLink = std::move(hovered);
    updatePointerShape();
}

void TerminalView::updatePointerShape() {
    if (_pointerHidden) {
        return;
    }
    if (_hoveredLink) {
        setCursor(Qt::PointingHandCursor);
    } else {
        setCursor(_engine.mouseTrackingMode() != 0 ? Qt::ArrowCursor : Qt::IBeamCursor);
    }
}

void TerminalView::showPointer() {
    if (_pointerHidden) {
        _pointerHidden = false;
        updatePointerShape();
    }
}

} // namespace zib
