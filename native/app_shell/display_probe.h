#pragma once

namespace zib {

// Whether a GUI application can start here: true when Qt is told to use a
// platform that needs no X server (offscreen, wayland, ...), otherwise whether
// the X display named by DISPLAY accepts a connection.
bool canOpenDisplay();

} // namespace zib
