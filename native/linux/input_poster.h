#pragma once

#include <QCoro/QCoroTask>
#include <QPoint>
#include <QRect>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the input injection plug-in needs from the desktop: whether synthetic
// input may be posted at all, where the main screen lies, and posting
// pointer, wheel and key events and setting the clipboard. X11InputPoster is
// the X11 implementation; tests substitute a recording fake. Called by
// InputInjection on the main thread.
namespace zib::native {

enum class PointerButton { left, right, wheelUp, wheelDown, wheelLeft, wheelRight };

class InputPoster {
public:
    virtual ~InputPoster() = default;

    // Whether events can be posted (the display is reachable and accepts
    // synthetic input).
    virtual bool isTrusted() = 0;
    // The main screen's area in root-window pixels; nullopt when there is no
    // screen.
    virtual std::optional<QRect> mainScreen() = 0;

    virtual void movePointer(QPoint position) = 0;
    virtual void pressButton(PointerButton button) = 0;
    virtual void releaseButton(PointerButton button) = 0;

    // Presses a key that types keysym, with the modifiers its level needs;
    // false when no key can be made to type it now.
    virtual bool pressKey(std::uint32_t keysym) = 0;
    // Releases the key the last pressKey(keysym) pressed.
    virtual void releaseKey(std::uint32_t keysym) = 0;
    // Types the keysyms one after another, each pressed and released, with
    // pauses where the desktop needs them. Yields the first keysym no key
    // could type (it and the rest are not typed), or nullopt.
    virtual QCoro::Task<std::optional<std::uint32_t>> typeKeysyms(std::vector<std::uint32_t> keysyms) = 0;

    // Makes the text (UTF-8) the clipboard's content, kept until another
    // program replaces it; false when that failed.
    virtual bool setClipboardText(const std::string& text) = 0;
};

} // namespace zib::native
