#pragma once

#include <QString>

namespace zib {

// Text from outside (a program, a phone, a server) as a screen shows it: at
// most length characters, the last of them an ellipsis when it was cut.
inline QString shortened(const QString& text, qsizetype length) {
    return text.size() <= length ? text : text.left(length - 1) + QChar(0x2026);
}

} // namespace zib
