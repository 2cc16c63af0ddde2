#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <optional>

namespace zib {

// Whether the terminal window's remembered frame can be used again, and the
// text it is remembered as: "{{x, y}, {width, height}}".
struct TerminalWindowGeometry {
    static constexpr int kMinimumWidth = 480;
    static constexpr int kMinimumHeight = 320;

    // The stored frame, at least the minimum size at the same origin, when it
    // parses, is not empty and lies at least partly on one of the screens'
    // visible areas; none otherwise.
    static std::optional<QRect> usableTerminalFrame(const std::optional<QString>& stored,
                                                    const QList<QRect>& visibleScreenFrames);
    static QString frameText(const QRect& frame);
    static std::optional<QRect> parseFrame(const QString& text);
};

} // namespace zib
