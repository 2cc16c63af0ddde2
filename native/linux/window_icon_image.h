#pragma once

#include "native/linux/window_system.h"

#include <QByteArray>
#include <optional>
#include <string>

// The picture of a window's icon that phones are sent: the icon scaled to
// 32 × 32 pixels, encoded as PNG, and the SHA-256 of those bytes that names
// it. Made by the window manager plug-in for "getWindows" (on its discovery
// thread) and "getWindowIcon" (on the main thread).
namespace zib::native {

class WindowIconImage {
public:
    static constexpr int kSide = 32;

    // None when the icon has no pixels or fewer pixels than its size says.
    static std::optional<WindowIconImage> render(const IconPixels& icon);

    const QByteArray& png() const { return _png; }
    // 64 lower-case hexadecimal digits.
    const std::string& hash() const { return _hash; }

private:
    WindowIconImage(QByteArray png, std::string hash);

    QByteArray _png;
    std::string _hash;
};

} // namespace zib::native
