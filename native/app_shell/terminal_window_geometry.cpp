/*
 * Converts a window frame to and from text and decides whether a stored one can be restored.
 * usableTerminalFrame parses the text, rejects empty sizes, raises small ones to the minimum and
 * then tests the result against the screens.
 */
#include "native/app_shell/terminal_window_geometry.h"

#include <QRegularExpression>
#include <algorithm>

namespace zib {

QString TerminalWindowGeometry::frameText(const QRect& frame) {
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
}

std::optional<QRect> TerminalWindowGeometry::parseFrame(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^\s*\{\s*\{\s*(-?\d{1,7}(?:\.\d+)?)\s*,\s*(-?\d{1,7}(?:\.\d+)?)\s*\}\s*,\s*\{\s*(-?\d{1,7}(?:\.\d+)?)\s*,\s*(-?\d{1,7}(?:\.\d+)?)\s*\}\s*\}\s*$)"));
    const auto match = form.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // Fractions are cut toward zero: 10.9 gives 10 and -10.9 gives -10. The pattern's limit of
    // seven leading digits keeps the value within int.
    const auto number = [&match](int i) { return static_cast<int>(match.captured(i).toDouble()); };
    return QRect(number(1), number(2), number(3), number(4));
}

std::optional<QRect> TerminalWindowGeometry::usableTerminalFrame(const std::optional<QString>& stored,
                                                                 const QList<QRect>& visibleScreenFrames) {
    if (!stored) {
        return std::nullopt;
    }
    const auto parsed = parseFrame(*stored);
    if (!parsed || parsed->width() <= 0 || parsed->height() <= 0) {
        return std::nullopt;
    }
    // Enlarging comes before the screen test, so a stored 100 x 100 frame is tested as 480 x 320.
    const QRect frame(parsed->topLeft(),
                      QSize(std::max(parsed->width(), kMinimumWidth), std::max(parsed->height(), kMinimumHeight)));
    const bool onAScreen = std::any_of(visibleScreenFrames.begin(), visibleScreenFrames.end(),
                                       [&frame](const QRect& screen) { return screen.intersects(frame); });
    return onAScreen ? std::optional(frame) : std::nullopt;
}

} // namespace zib
