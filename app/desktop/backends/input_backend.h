#pragma once

#include "async/future.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace zib {

// The injection operations the remote input service needs from the platform:
// pointer, scroll, keyboard and paste. Positions are fractions (0 to 1) of the
// main screen with the origin at the top left; buttons are 0 = left,
// 1 = right; key codes are X11 keysyms. Each operation yields whether the
// platform posted the event.
class InputBackend {
public:
    static constexpr std::int64_t kLeftButton = 0;
    static constexpr std::int64_t kRightButton = 1;

    virtual ~InputBackend() = default;

    // The backend of this platform: the native input injection plug-in.
    static std::unique_ptr<InputBackend> forCurrentPlatform();

    virtual Future<bool> mouseMove(double x, double y) = 0;
    virtual Future<bool> mouseDown(std::int64_t button, double x, double y) = 0;
    virtual Future<bool> mouseUp(std::int64_t button, double x, double y) = 0;
    virtual Future<bool> doubleClick(double x, double y) = 0;
    virtual Future<bool> scroll(double deltaX, double deltaY, double x, double y) = 0;
    virtual Future<bool> keyDown(std::int64_t keyCode) = 0;
    virtual Future<bool> keyUp(std::int64_t keyCode) = 0;
    virtual Future<bool> keyPress(std::int64_t keyCode, std::optional<QString> character) = 0;
    virtual Future<bool> pasteText(QString text) = 0;
};

} // namespace zib
