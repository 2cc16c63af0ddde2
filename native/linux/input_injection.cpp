/*
 * Turns the phone's method calls into pointer, wheel and key events posted through an InputPoster.
 * handle() finds the method in a table, binds its checked arguments into an operation and appends
 * that to a serial chain, so a call that pauses halfway is not interleaved with the next one.
 * Injecting operations first ask the poster whether they may post, and pointer operations then map
 * fractions of the main screen to a pixel. Scroll remainders and modifier flags carry over between
 * calls. Once the arguments have passed, an action that is refused or fails answers false, not an
 * error.
 */
#include "native/linux/input_injection.h"

#include "app/core/log_service.h"
#include "app/identity/device_storage.h" // formatReal
#include "channels/method_channel.h"
#include "native/linux/x11_keysyms.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <cmath>
#include <limits>
#include <type_traits>

namespace zib::native {

namespace {

const QString kInvalidArguments = QStringLiteral("INVALID_ARGS");

void injectionLog(const QString& message) {
    hlog(QStringLiteral("[InputInjection] ") + message);
}

QString hexKeysym(std::int64_t keysym) {
    return QStringLiteral("0x") + QString::number(keysym, 16).toUpper();
}

// Ties a modifier's keysym to its bit in _activeModifiers.
struct ModifierKey {
    std::uint32_t keysym;
    std::uint64_t flag;
};

constexpr ModifierKey kModifierKeys[] = {
    {kSuperLKeysym, InputInjection::kSuperFlag},
    {kShiftLKeysym, InputInjection::kShiftFlag},
    {kAltLKeysym, InputInjection::kAlternateFlag},
    {kControlLKeysym, InputInjection::kControlFlag},
};

// Gives 0 for a keysym outside the table, so setting or clearing the result leaves
// _activeModifiers unchanged.
std::uint64_t modifierFlag(std::uint32_t keysym) {
    for (const ModifierKey& key : kModifierKeys) {
        if (key.keysym == keysym) {
            return key.flag;
        }
    }
    return 0;
}

// Accepts only numbers stored as floating point: 1.0 passes, while the integer 1 counts as
// mistyped. The arguments must be an object, which handle() checks first.
std::optional<double> real(const ChannelValue& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_number_float()) {
        return std::nullopt;
    }
    return found->get<double>();
}

// The counterpart of real(): 1 passes and 1.0 does not.
std::optional<std::int64_t> integer(const ChannelValue& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

std::optional<std::string> text(const ChannelValue& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// A delta is posted as a 32-bit integer, truncated towards zero.
bool fitsScrollDelta(double delta) {
    // The range is tested after truncation, so 2147483647.9 still fits and 2147483648.0 does not.
    // Infinities and NaN fail the finite test, which keeps the later integer cast defined.
    const double truncated = std::trunc(delta);
    return std::isfinite(delta) && truncated >= std::numeric_limits<std::int32_t>::min() &&
           truncated <= std::numeric_limits<std::int32_t>::max();
}

std::vector<uint> codePoints(const std::string& utf8) {
    // Decoding to UCS-4 makes the length limits count code points: an emoji of four UTF-8 bytes
    // counts as one.
    const QList<uint> decoded = QString::fromStdString(utf8).toUcs4();
    return {decoded.begin(), decoded.end()};
}

// The keysyms that type the characters in order; CR LF is one line break.
std::vector<std::uint32_t> keysymsOf(const std::vector<uint>& characters) {
    std::vector<std::uint32_t> keysyms;
    keysyms.reserve(characters.size());
    for (std::size_t i = 0; i < characters.size(); ++i) {
        // Only the CR is dropped; the LF after it is translated on the next turn. A CR without an
        // LF is translated itself.
        if (characters[i] == U'\r' && i + 1 < characters.size() && characters[i + 1] == U'\n') {
            continue;
        }
        // A character without a keysym is left out, so the result can be shorter than the input,
        // or empty.
        if (const auto keysym = keysymForCharacter(characters[i])) {
            keysyms.push_back(*keysym);
        }
    }
    return keysyms;
}

// The call of member on instance with the arguments, to run later; nullopt
// when an argument is missing or of the wrong type. The call keeps the
// instance and the arguments alive until it has run.
template <typename Instance, typename... Parameters>
std::optional<std::function<QCoro::Task<bool>()>>
operationOf(Instance& instance, QCoro::Task<bool> (Instance::*member)(Parameters...),
            std::optional<std::type_identity_t<Parameters>>... arguments) {
    // Only the outer optionals are tested. The character of _keyPress is an optional inside an
    // optional, so its absence passes here and reaches the member as an empty value.
    if (!(arguments && ...)) {
        return std::nullopt;
    }
    // The members take their parameters by value, so each coroutine has its own copies and does
    // not depend on this closure after it has suspended.
    return [self = instance.shared_from_this(), member, ... values = std::move(*arguments)] {
        return ((*self).*member)(values...);
    };
}

} // namespace

// One row of the call table. Its operation only reads and binds the arguments; nothing is posted
// until the chain runs the result.
struct InputInjection::Method {
    const char* name;
    const char* requirement; // the error message for missing or mistyped arguments
    std::optional<Operation> (*operation)(InputInjection& self, const ChannelValue& arguments);
};

std::shared_ptr<InputInjection> InputInjection::registerWith(std::unique_ptr<InputPoster> poster,
                                                             Delay delay) {
    // Shared ownership is required: handle() and operationOf() call shared_from_this().
    auto instance = std::make_shared<InputInjection>(std::move(poster), std::move(delay));
    MethodChannel(kChannelName, ChannelSide::native)
        .setMethodCallHandler([instance](const MethodCall& call, const MethodResult& result) {
            instance->handle(call, result);
        });
    if (auto* application = QCoreApplication::instance()) {
        // The poster lets go of the keys it holds while the display is still there.
        QObject::connect(application, &QCoreApplication::aboutToQuit, application,
                         [] { MethodChannel(kChannelName, ChannelSide::native).setMethodCallHandler({}); });
    }
    return instance;
}

InputInjection::InputInjection(std::unique_ptr<InputPoster> poster, Delay delay)
    : _poster(std::move(poster))
    , _delay(std::move(delay)) {
    if (!_delay) {
        // Without a delay of the caller's own, pauses use a QCoro timer, which suspends the
        // coroutine and leaves the event loop running.
        _delay = [](std::chrono::milliseconds duration) { return spawn(QCoro::sleepFor(duration)); };
    }
}

const InputInjection::Method* InputInjection::_findMethod(const QString& name) {
    using Arguments = const ChannelValue&;
    // Static storage keeps the rows alive, so the pointer returned from here stays valid after the
    // call.
    static const Method kMethods[] = {
        {"mouseMove", "mouseMove requires x, y",
         [](InputInjection& self, Arguments a) {
             return operationOf(self, &InputInjection::_mouseMove, real(a, "x"), real(a, "y"));
         }},
        {"mouseDown", "mouseDown requires x, y, button",
         [](InputInjection& self, Arguments a) {
             return operationOf(self, &InputInjection::_mouseDown, real(a, "x"), real(a, "y"),
                                integer(a, "button"));
         }},
        {"mouseUp", "mouseUp requires x, y, button",
         [](InputInjection& self, Arguments a) {
             return operationOf(self, &InputInjection::_mouseUp, real(a, "x"), real(a, "y"),
                                integer(a, "button"));
         }},
        {"doubleClick", "doubleClick requires x, y",
         [](InputInjection& self, Arguments a) {
             return operationOf(self, &InputInjection::_doubleClick, real(a, "x"), real(a, "y"));
         }},
        {"scroll", "scroll requires x, y, deltaX, deltaY",
         [](InputInjection& self, Arguments a) {
             return operationOf(self, &InputInjection::_scroll, real(a, "x"), real(a, "y"), real(a, "deltaX"),
                                real(a, "deltaY"));
         }},
        {"keyDown", "keyDown requires keyCode",
         [](InputInjection& self, Arguments a) {
             return operationOf(self, &InputInjection::_keyDown, integer(a, "keyCode"));
         }},
        {"keyUp", "keyUp requires keyCode",
         [](InputInjection& self, Arguments a) {
             return operationOf(self, &InputInjection::_keyUp, integer(a, "keyCode"));
         }},
        {"keyPress", "keyPress requires keyCode",
         [](InputInjection& self, Arguments a) {
             // The character may be missing: one that is not a string counts as none.
             return operationOf(self, &InputInjection::_keyPress, integer(a, "keyCode"),
                                std::optional(text(a, "character")));
         }},
        {"pasteText", "pasteText requires text",
         [](InputInjection& self, Arguments a) {
             return operationOf(self, &InputInjection::_pasteText, text(a, "text"));
         }},
    };
    for (const Method& method : kMethods) {
        if (name == QLatin1String(method.name)) {
            return &method;
        }
    }
    return nullptr;
}

// The two accessibility calls are answered at once, ahead of operations still waiting in the
// chain. The others are validated here and answered by _run() when their turn is over, except for
// those refused on the way.
void InputInjection::handle(const MethodCall& call, const MethodResult& result) {
    if (call.method == QLatin1String("checkAccessibility")) {
        result.success(_checkAccessibility());
        return;
    }
    if (call.method == QLatin1String("requestAccessibility")) {
        // X11 has no permission to ask for: the answer is null as always.
        result.success();
        return;
    }
    // This comes before the name lookup, so an unknown method without a dictionary gets
    // INVALID_ARGS, not notImplemented.
    if (!call.arguments.is_object()) {
        result.error(kInvalidArguments, QStringLiteral("Expected dictionary arguments"));
        return;
    }
    const Method* method = _findMethod(call.method);
    if (method == nullptr) {
        result.notImplemented();
        return;
    }
    std::optional<Operation> operation = method->operation(*this, call.arguments);
    if (!operation) {
        result.error(kInvalidArguments, QString::fromLatin1(method->requirement));
        return;
    }
    // The limit covers the running call as well as the waiting ones. A call beyond it gets false
    // and leaves the count alone.
    if (_pendingCalls >= kMaxPendingCalls) {
        injectionLog(QStringLiteral("Too many calls waiting: %1 refused").arg(call.method));
        result.success(false);
        return;
    }
    ++_pendingCalls;
    _calls.append([self = shared_from_this(), operation = std::move(*operation), result] {
        return _run(self, operation, result);
    });
}

// Holds the instance by shared pointer across the wait. The count taken in handle() goes down
// before the answer is sent, so a caller that reacts to the answer finds the place free.
QCoro::Task<void> InputInjection::_run(std::shared_ptr<InputInjection> self, Operation operation,
                                       MethodResult result) {
    const bool posted = co_await operation();
    --self->_pendingCalls;
    result.success(posted);
}

// Asks the poster afresh each time, so a change in its answer takes effect with the next
// operation.
bool InputInjection::_checkAccessibility() {
    const bool trusted = _poster->isTrusted();
    if (!trusted) {
        injectionLog(QStringLiteral("Accessibility permissions not granted"));
    }
    return trusted;
}

// Takes x and y as fractions of the main screen, which is looked up on each call. On a 1920x1080
// screen at the origin, (0.5, 0.25) gives pixel (960, 270), and x = 1 gives 1920, which is lowered
// to column 1919.
std::optional<QPoint> InputInjection::transformToScreenCoordinates(double x, double y) {
    const std::optional<QRect> screen = _poster->mainScreen();
    if (!screen) {
        injectionLog(QStringLiteral("No main screen available"));
        return std::nullopt;
    }
    const double px = x * screen->width();
    const double py = y * screen->height();
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(px >= 0 && px <= screen->width() && py >= 0 && py <= screen->height())) {
        injectionLog(QStringLiteral("Coordinates out of bounds: (") + formatReal(px) + QStringLiteral(", ") +
                     formatReal(py) + QStringLiteral(")"));
        return std::nullopt;
    }
    // Pixels are whole; the far edges (x or y = 1) are the screen's last pixel.
    const int column = std::min(static_cast<int>(px), screen->width() - 1);
    const int row = std::min(static_cast<int>(py), screen->height() - 1);
    // The screen's own origin is added: column 960 on a screen that starts at x = 1920 becomes
    // 2880.
    return QPoint(screen->x() + column, screen->y() + row);
}

// The screen point of an injecting call, once it may post at all.
std::optional<QPoint> InputInjection::_trustedPoint(double x, double y) {
    if (!_checkAccessibility()) {
        return std::nullopt;
    }
    return transformToScreenCoordinates(x, y);
}

QCoro::Task<bool> InputInjection::_mouseMove(double x, double y) {
    const auto point = _trustedPoint(x, y);
    if (!point) {
        co_return false;
    }
    // While the left button is held, the move is a drag.
    _poster->movePointer(*point);
    _lastMousePosition = *point;
    co_return true;
}

QCoro::Task<bool> InputInjection::_mouseDown(double x, double y, std::int64_t button) {
    return _mouseButton(x, y, button, true);
}

QCoro::Task<bool> InputInjection::_mouseUp(double x, double y, std::int64_t button) {
    return _mouseButton(x, y, button, false);
}

QCoro::Task<bool> InputInjection::_mouseButton(double x, double y, std::int64_t button, bool down) {
    const auto point = _trustedPoint(x, y);
    if (!point) {
        co_return false;
    }
    // The button goes down and up where the phone said, not wherever the
    // pointer is.
    _poster->movePointer(*point);
    // Any number other than kRightButton posts the left button; unknown numbers are not refused.
    const PointerButton posted = button == kRightButton ? PointerButton::right : PointerButton::left;
    if (down) {
        _poster->pressButton(posted);
    } else {
        _poster->releaseButton(posted);
    }
    if (button == kHeldLeftButton) {
        _isMouseButtonDown = down;
    }
    _lastMousePosition = *point;
    co_return true;
}

QCoro::Task<bool> InputInjection::_doubleClick(double x, double y) {
    const auto point = _trustedPoint(x, y);
    if (!point) {
        co_return false;
    }
    _poster->movePointer(*point);
    _click(PointerButton::left);
    // The chain does not start the next call during this pause, so no other operation's event
    // lands between the two clicks.
    co_await _delay(kDoubleClickPause);
    _click(PointerButton::left);
    _lastMousePosition = *point;
    co_return true;
}

// Also makes the wheel steps, since X11 reports a wheel turn as a press and release of a button.
void InputInjection::_click(PointerButton button) {
    _poster->pressButton(button);
    _poster->releaseButton(button);
}

QCoro::Task<bool> InputInjection::_scroll(double x, double y, double deltaX, double deltaY) {
    if (!_checkAccessibility()) {
        co_return false;
    }
    // Checked before the pointer moves, so a refused scroll leaves both the pointer and the
    // remainders as they were.
    if (!fitsScrollDelta(deltaX) || !fitsScrollDelta(deltaY)) {
        injectionLog(QStringLiteral("Scroll delta out of range: (") + formatReal(deltaX) +
                     QStringLiteral(", ") + formatReal(deltaY) + QStringLiteral(")"));
        co_return false;
    }
    const auto point = transformToScreenCoordinates(x, y);
    if (!point) {
        co_return false;
    }
    // The wheel turns whatever is under the pointer.
    _poster->movePointer(*point);
    // The cast cuts off fractions before the remainder sees them: a delta of 0.9 adds nothing.
    // Positive deltas turn the wheel up or left, negative ones down or right.
    _turnWheel(_verticalScrollRemainder, static_cast<std::int64_t>(deltaY), PointerButton::wheelUp,
               PointerButton::wheelDown);
    _turnWheel(_horizontalScrollRemainder, static_cast<std::int64_t>(deltaX), PointerButton::wheelLeft,
               PointerButton::wheelRight);
    co_return true;
}

// Collects small deltas until they make a whole click. If kScrollUnitsPerClick were 10, a delta of
// 25 would give two clicks and keep 5, and a following 7 would make 12: one click, with 2 kept.
// Division truncates towards zero, so -25 gives two clicks the other way and keeps -5.
void InputInjection::_turnWheel(std::int64_t& remainder, std::int64_t delta, PointerButton positive,
                                PointerButton negative) {
    remainder += delta;
    const std::int64_t clicks = remainder / kScrollUnitsPerClick;
    remainder -= clicks * kScrollUnitsPerClick;
    // Clicks above the limit are dropped, not postponed: the remainder has already been reduced by
    // all of them.
    const std::int64_t posted = std::min(std::abs(clicks), kMaxWheelClicksPerScroll);
    for (std::int64_t i = 0; i < posted; ++i) {
        _click(clicks > 0 ? positive : negative);
    }
}

// Tests the full 64-bit value, so callers must ask before they narrow the keysym to 32 bits.
bool InputInjection::_isTypable(std::int64_t keysym) {
    if (!isTypableKeysym(keysym)) {
        injectionLog(QStringLiteral("Unsupported X11 keysym: ") + hexKeysym(keysym));
        return false;
    }
    return true;
}

// False means the key did not go down, so the caller must neither release it nor record it as
// held.
bool InputInjection::_press(std::uint32_t keysym) {
    if (!_poster->pressKey(keysym)) {
        _logNoKeyCode(keysym);
        return false;
    }
    return true;
}

void InputInjection::_logNoKeyCode(std::uint32_t keysym) {
    injectionLog(QStringLiteral("No key code free for X11 keysym: ") + hexKeysym(keysym));
}

QCoro::Task<bool> InputInjection::_keyDown(std::int64_t keysym) {
    if (!_checkAccessibility() || !_isTypable(keysym)) {
        co_return false;
    }
    const auto typed = static_cast<std::uint32_t>(keysym);
    if (!_press(typed)) {
        co_return false;
    }
    // Set only after the press succeeded, so _setHeldModifiers() does not touch a modifier that
    // never went down.
    _activeModifiers |= modifierFlag(typed);
    co_return true;
}

QCoro::Task<bool> InputInjection::_keyUp(std::int64_t keysym) {
    if (!_checkAccessibility() || !_isTypable(keysym)) {
        co_return false;
    }
    const auto typed = static_cast<std::uint32_t>(keysym);
    // The release is posted whether or not an earlier _keyDown was seen for this key.
    _poster->releaseKey(typed);
    _activeModifiers &= ~modifierFlag(typed);
    co_return true;
}

QCoro::Task<bool> InputInjection::_keyPress(std::int64_t keysym, std::optional<std::string> character) {
    if (!_checkAccessibility() || !_isTypable(keysym)) {
        co_return false;
    }
    // A character is what the key types, whatever key the keysym names.
    std::vector<std::uint32_t> keysyms;
    if (character) {
        const std::vector<uint> characters = codePoints(*character);
        // Counted before CR LF is folded, so both characters count towards the limit.
        if (characters.size() > kMaxCharacterLength) {
            injectionLog(
                QStringLiteral("keyPress character too long: %1 code points").arg(characters.size()));
            co_return false;
        }
        keysyms = keysymsOf(characters);
    }
    // Reached without a character, with an empty one, or when none of its code points has a
    // keysym: the key itself is typed then.
    if (keysyms.empty()) {
        keysyms.push_back(static_cast<std::uint32_t>(keysym));
    }
    // The keys go down in order and are held together; pressed counts those that are down. If the
    // third of three has no key code, pressed stops at 2, the pause is skipped, the second and
    // then the first are released, and the answer is false.
    std::size_t pressed = 0;
    while (pressed < keysyms.size() && _press(keysyms[pressed])) {
        ++pressed;
    }
    const bool complete = pressed == keysyms.size();
    if (complete) {
        co_await _delay(kKeyPressPause);
    }
    while (pressed > 0) {
        _poster->releaseKey(keysyms[--pressed]);
    }
    co_return complete;
}

// Puts the text on the clipboard and also types it key by key. The length is checked first, so a
// text that is too long leaves the clipboard unchanged, and a clipboard failure ends the call
// before any key is posted.
QCoro::Task<bool> InputInjection::_pasteText(std::string text) {
    if (!_checkAccessibility()) {
        co_return false;
    }
    const std::vector<uint> characters = codePoints(text);
    if (characters.size() > kMaxPasteTextLength) {
        injectionLog(QStringLiteral("Text too long to paste: %1 characters, at most %2")
                         .arg(characters.size())
                         .arg(kMaxPasteTextLength));
        co_return false;
    }
    if (!_poster->setClipboardText(text)) {
        injectionLog(QStringLiteral("Failed to copy text to clipboard"));
        co_return false;
    }
    // The text arrives as it is: the modifier keys the phone holds are let go
    // while it is typed.
    _setHeldModifiers(false);
    // Characters without a keysym were already left out and do not make the call fail; only a
    // keysym the poster hands back does.
    const std::optional<std::uint32_t> untyped = co_await _poster->typeKeysyms(keysymsOf(characters));
    // Runs before the result is looked at, so the modifiers come back after a failed typing run as
    // well.
    _setHeldModifiers(true);
    if (untyped) {
        _logNoKeyCode(*untyped);
    }
    co_return !untyped;
}

// Releasing leaves the flags set, because they are the only record of which keys to press again
// afterwards. A call with false must therefore be followed by one with true.
void InputInjection::_setHeldModifiers(bool pressed) {
    for (const ModifierKey& key : kModifierKeys) {
        if ((_activeModifiers & key.flag) == 0) {
            continue;
        }
        if (!pressed) {
            _poster->releaseKey(key.keysym);
        } else if (!_poster->pressKey(key.keysym)) {
            // The key could not be pressed again and is no longer down, so its flag goes too;
            // otherwise the next paste would release a key that is not held.
            _activeModifiers &= ~key.flag;
        }
    }
}

} // namespace zib::native
