#pragma once

#include <QIcon>
#include <QPixmap>

namespace zib {

// The application's icon with its rounded corners, size logical pixels wide
// and sharp at the primary screen's pixel ratio.
QPixmap appIconPixmap(int size);
// The icon for windows and notifications.
QIcon appIcon();

} // namespace zib
