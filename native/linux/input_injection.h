#pragma once

#include "async/future.h"
#include "async/serial_chain.h"
#include "channels/channel_registry.h"
#include "native/linux/input_poster.h"

#include <QPointF>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The input injection plug-in: answers the native end of the channel
// "app.zibdev.input_injection" by posting pointer, wheel and key events and
// pasting text through an InputPoster. It turns the phone's normalised
// coordinates into main-screen pixels and keeps the held left button, the
// modifier keys the phone holds and the part of a wheel delta too small for
// a click. Calls run one after another in the order they arrived, pauses
// included, without blocking the event loop. One instance for the process,
// made by registerWith; main thread only.
namespace zib::native {

class InputInjection : public std::enable_shared_from_this<InputInjection> {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.input_injection");

    // Waits for a duration; a test substitutes its own clock.
    using Delay = std::function<Future<void>(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds kDoubleClickPause{50};
    static constexpr std::chrono::milliseconds kKeyPressPause{10};
    // The phone's button numbers: 1 is the right button, any other the left;
    // only button 0 counts as the held left button.
    static constexpr std::int64_t kRightButton = 1;
    static constexpr std::int64_t kHeldLeftButton = 0;
    // Scroll deltas are pixels; one wheel click per this many, the rest
    // carried over to the next scroll of the same axis. At most
    // kMaxWheelClicksPerScroll clicks per axis and call; more are dropped.
    static constexpr std::int64_t kScrollUnitsPerClick = 120;
    static constexpr std::int64_t kMaxWheelClicksPerScroll = 100;
    // Longest pasted text and keyPress character, in code points.
    static constexpr std::size_t kMaxPasteTextLength = 10'000;
    static constexpr std::size_t kMaxCharacterLength = 16;
    // Calls waiting or running at once; more are answered false at once.
    static constexpr int kMaxPendingCalls = 64;

    // The phone's flags for the modifier keys it holds (activeModifiers).
    static constexpr std::uint64_t kShiftFlag = 0x20000;
    static constexpr std::uint64_t kControlFlag = 0x40000;
    static constexpr std::uint64_t kAlternateFlag = 0x80000;
    static constexpr std::uint64_t kSuperFlag = 0x100000;

    // Creates the instance and installs it as the handler of the channel's
    // native end; it stays there until the application quits.
    static std::shared_ptr<InputInjection> registerWith(std::unique_ptr<InputPoster> poster,
                                                        Delay delay = {});

    explicit InputInjection(std::unique_ptr<InputPoster> poster, Delay delay = {});

    void handle(const MethodCall& call, const MethodResult& result);

    bool isMouseButtonDown() const { return _isMouseButtonDown; }
    QPointF lastMousePosition() const { return _lastMousePosition; }
    std::uint64_t activeModifiers() const { return _activeModifiers; }

private:
    using Operation = std::function<QCoro::Task<bool>()>;
    struct Method;

    // The injecting method of that name; nullptr for any other name.
    static const Method* _findMethod(const QString& name);
    static QCoro::Task<void> _run(std::shared_ptr<InputInjection> self, Operation operation,
                                  MethodResult result);

    bool _checkAccessibility();
    std::optional<QPoint> transformToScreenCoordinates(double x, double y);
    // transformToScreenCoordinates when trusted; nullopt (logged) otherwise.
    std::optional<QPoint> _trustedPoint(double x, double y);

    QCoro::Task<bool> _mouseMove(double x, double y);
    QCoro::Task<bool> _mouseDown(double x, double y, std::int64_t button);
    QCoro::Task<bool> _mouseUp(double x, double y, std::int64_t button);
    // Presses (down) or lets go of the phone's button at its point.
    QCoro::Task<bool> _mouseButton(double x, double y, std::int64_t button, bool down);
    QCoro::Task<bool> _doubleClick(double x, double y);
    QCoro::Task<bool> _scroll(double x, double y, double deltaX, double deltaY);
    QCoro::Task<bool> _keyDown(std::int64_t keysym);
    QCoro::Task<bool> _keyUp(std::int64_t keysym);
    QCoro::Task<bool> _keyPress(std::int64_t keysym, std::optional<std::string> character);
    QCoro::Task<bool> _pasteText(std::string text);

    bool _isTypable(std::int64_t keysym);
    bool _press(std::uint32_t keysym);
    void _logNoKeyCode(std::uint32_t keysym);
    void _click(PointerButton button);
    void _turnWheel(std::int64_t& remainder, std::int64_t delta, PointerButton positive,
                    PointerButton negative);
    void _setHeldModifiers(bool pressed);

    std::unique_ptr<InputPoster> _poster;
    Delay _delay;
    SerialChain _calls;
    int _pendingCalls = 0;

    bool _isMouseButtonDown = false;
    QPointF _lastMousePosition;
    std::uint64_t _activeModifiers = 0;
    std::int64_t _verticalScrollRemainder = 0;
    std::int64_t _horizontalScrollRemainder = 0;
};

} // namespace zib::native
