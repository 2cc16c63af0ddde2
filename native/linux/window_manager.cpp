/*
 * Answers the channel's method calls. handle() finds the method by name, and the method checks its
 * arguments and replies through its MethodResult. Focusing, placing and icon rendering use the
 * main thread's _system, while listings are queued to the discovery thread, which uses the system
 * held by Discovery and posts its reply back to the main thread. Both sides share the streamed
 * display's id, an atomic in Discovery. Focusing goes on as a spawned task after its call has
 * returned.
 */
#include "native/linux/window_manager.h"

#include "async/future.h"
#include "native/linux/display_layout.h"
#include "native/linux/window_discovery.h"
#include "native/linux/window_icon_image.h"
#include "native/linux/window_manager_log.h"
#include "native/linux/window_placer.h"
#include "native/linux/x11_window_system.h"

#include <QCoro/QCoroTimer>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

namespace zib::native {

namespace {

const QString kInvalidArguments = QStringLiteral("INVALID_ARGS");

// Points into arguments, so the result must not outlive them. It is null when arguments is not an
// object or lacks the key; a key holding a JSON null gives a pointer to that value, which the type
// checks of the callers then reject.
const ChannelValue* argument(const ChannelValue& arguments, const char* key) {
    if (!arguments.is_object()) {
        return nullptr;
    }
    const auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

std::optional<std::string> textArgument(const ChannelValue& arguments, const char* key) {
    const ChannelValue* value = argument(arguments, key);
    return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// Only a floating-point value passes: 1.0 is accepted, the integer 1 is not.
std::optional<double> realArgument(const ChannelValue& arguments, const char* key) {
    const ChannelValue* value = argument(arguments, key);
    return value && value->is_number_float() ? std::optional(value->get<double>()) : std::nullopt;
}

// A display identifier: an integer that fits 32 bits unsigned.
std::optional<std::uint32_t> displayIdArgument(const ChannelValue& arguments) {
    // A JSON integer may be stored as unsigned or as signed, so both forms are tested. 4294967295
    // is accepted; 4294967296 and -1 fail both tests.
    const ChannelValue* value = argument(arguments, "displayId");
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (value && value->is_number_unsigned() && value->get<std::uint64_t>() <= kMax) {
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    }
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
        value->get<std::int64_t>() <= std::int64_t{kMax}) {
        return static_cast<std::uint32_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

// An unsigned 32-bit decimal number: digits only, nothing around them.
std::optional<WindowNumber> parseWindowNumber(const std::string& id) {
    WindowNumber number = 0;
    const char* end = id.data() + id.size();
    // For "12a" parsing stops at the letter, short of end, and " 12" or "4294967296" sets an
    // error; each of them gives no number.
    const auto [stop, error] = std::from_chars(id.data(), end, number);
    if (id.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// The id's window number; logs when the id is not one.
std::optional<WindowNumber> windowNumber(const std::string& id) {
    const std::optional<WindowNumber> number = parseWindowNumber(id);
    if (!number) {
        windowManagerLog(QStringLiteral("Invalid window ID format: ") + text(id));
    }
    return number;
}

// A number as the rectangle of a log line shows it: 0.0, 1920.0, 0.5.
QString decimal(double value) {
    // 1920 prints as "1920" and gets ".0" added, while 0.5 already has its point and 1e+20 its
    // exponent. Infinity and NaN are left as they are.
    QString shown = QString::number(value, 'g', 16);
    if (std::isfinite(value) && !shown.contains(QLatin1Char('.')) && !shown.contains(QLatin1Char('e'))) {
        shown += QStringLiteral(".0");
    }
    return shown;
}

QString describe(const ScreenRect& rect) {
    return QStringLiteral("(%1, %2, %3, %4)")
        .arg(decimal(rect.x), decimal(rect.y), decimal(rect.width), decimal(rect.height));
}

// The parameters are taken by value because the task is suspended during the pauses and resumes
// after the call that started it has returned. References to that caller's objects would dangle by
// then.
QCoro::Task<void> focusAndReply(std::shared_ptr<WindowSystem> system, WindowManager::Delay delay,
                                WindowNumber window, ProcessId pid, std::uint32_t streamingDisplayID,
                                MethodResult result) {
    WindowFocuser focuser(std::move(system), std::move(delay));
    auto focused = focuser.focus(window, pid, streamingDisplayID);
    result.success(co_await focused);
}

} // namespace

struct WindowManager::Discovery {
    explicit Discovery(SystemFactory makeSystem)
        : factory(std::move(makeSystem)) {}

    // One listing, on the discovery thread's own window system.
    ChannelValue run() {
        // The factory is called here rather than in the constructor because a window system
        // belongs to the thread that makes it. Later listings reuse the same one.
        if (!system) {
            system = factory();
        }
        // The display id is read when the listing runs, not when it is queued, so a change made in
        // between already counts.
        return WindowDiscovery(*system, streamingDisplayID.load()).discover();
    }

    SystemFactory factory;
    // Written on the main thread, read on the discovery thread.
    std::atomic<std::uint32_t> streamingDisplayID{0};
    std::unique_ptr<WindowSystem> system; // discovery thread; made by its first listing
};

void WindowManager::registerWith(ChannelRegistry& registrar, const std::string& displayName) {
    // displayName is captured by value since the factory is called again later, when the first
    // listing runs, long after this function has returned.
    registerWith(
        registrar, [displayName] { return std::make_unique<X11WindowSystem>(displayName); },
        [](std::chrono::milliseconds pause) { return QCoro::sleepFor(pause); });
}

void WindowManager::registerWith(ChannelRegistry& registrar, SystemFactory factory, Delay delay) {
    // The instance has to be owned by a shared_ptr: getWindows() uses weak_from_this(), which
    // would be expired without one, and each listing would then come back empty.
    auto instance = std::make_shared<WindowManager>(std::move(factory), std::move(delay));
    registrar.setHandler(
        kChannelName, ChannelSide::native,
        [instance](const MethodCall& call, const MethodResult& result) { instance->handle(call, result); });
}

// The factory is called for _system before it is moved into _discovery. This order comes from the
// declaration of the fields in the class, not from this list, so swapping the two fields would
// call a moved-from factory.
WindowManager::WindowManager(SystemFactory factory, Delay delay)
    : _delay(std::move(delay))
    , _system(factory())
    , _discovery(std::make_shared<Discovery>(std::move(factory))) {
    // The display screen capture streams until the application says otherwise.
    const std::vector<DisplayArea> displays = _system->displays();
    // With no display connected the id keeps its initial 0.
    if (!displays.empty()) {
        _discovery->streamingDisplayID = displays.front().id;
    }
}

std::uint32_t WindowManager::streamingDisplayID() const {
    return _discovery->streamingDisplayID.load();
}

void WindowManager::handle(const MethodCall& call, const MethodResult& result) {
    using Method = void (WindowManager::*)(const ChannelValue&, const MethodResult&);
    // A new method needs a row here; a name without one is answered with notImplemented().
    static const std::pair<QLatin1String, Method> kMethods[] = {
        {QLatin1String("getWindows"), &WindowManager::getWindows},
        {QLatin1String("focusWindow"), &WindowManager::focusWindow},
        {QLatin1String("setWindowBounds"), &WindowManager::setWindowBounds},
        {QLatin1String("getWindowIcon"), &WindowManager::getWindowIcon},
        {QLatin1String("setStreamingDisplayId"), &WindowManager::setStreamingDisplayId},
        {QLatin1String("checkAccessibility"), &WindowManager::checkAccessibility},
        {QLatin1String("requestAccessibility"), &WindowManager::requestAccessibility},
    };
    for (const auto& [name, method] : kMethods) {
        if (call.method == name) {
            (this->*method)(call.arguments, result);
            return;
        }
    }
    result.notImplemented();
}

bool WindowManager::isTrusted() {
    if (_system->isReachable()) {
        return true;
    }
    windowManagerLog(QStringLiteral("Accessibility permissions not granted"));
    return false;
}

// Both lookups must succeed. The callers that change windows turn an empty result into the reply
// false, not into an error, which they keep for missing or mistyped arguments.
std::optional<WindowManager::OwnedWindow> WindowManager::ownedWindow(const std::string& id) {
    const std::optional<WindowNumber> window = windowNumber(id);
    if (!window) {
        return std::nullopt;
    }
    const std::optional<ProcessId> pid = _system->processOf(*window);
    if (!pid) {
        windowManagerLog(QStringLiteral("Could not find PID for window ID: ") + text(id));
        return std::nullopt;
    }
    return OwnedWindow{*window, *pid};
}

void WindowManager::getWindows(const ChannelValue&, const MethodResult& result) {
    if (!isTrusted()) {
        windowManagerLog(QStringLiteral("Accessibility permissions not granted, returning empty list"));
        result.success(WindowDiscovery::emptyResult());
        return;
    }
    // The job holds the plug-in only weakly, so it cannot become its last owner on the discovery
    // thread. Jobs still queued when the plug-in goes away find it expired and skip the listing.
    _discoveryQueue.post([plugin = weak_from_this(), discovery = _discovery, result] {
        if (plugin.expired()) {
            result.success(WindowDiscovery::emptyResult());
            return;
        }
        // The capture runs the listing right here, on the discovery thread; only the finished
        // reply travels to the main thread.
        postToMainThread([result, reply = discovery->run()] { result.success(reply); });
    });
}

void WindowManager::focusWindow(const ChannelValue& arguments, const MethodResult& result) {
    const std::optional<std::string> id = textArgument(arguments, "id");
    if (!id) {
        result.error(kInvalidArguments, QStringLiteral("focusWindow requires id"));
        return;
    }
    const std::optional<OwnedWindow> owned = ownedWindow(*id);
    if (!owned) {
        result.success(false);
        return;
    }
    // The task gets the display id as it is now, so a later setStreamingDisplayId does not affect
    // a focus under way. The reply follows when the task ends.
    spawn(focusAndReply(_system, _delay, owned->window, owned->pid, streamingDisplayID(), result));
}

void WindowManager::setWindowBounds(const ChannelValue& arguments, const MethodResult& result) {
    const std::optional<std::string> id = textArgument(arguments, "id");
    const std::optional<double> x = realArgument(arguments, "x");
    const std::optional<double> y = realArgument(arguments, "y");
    const std::optional<double> width = realArgument(arguments, "width");
    const std::optional<double> height = realArgument(arguments, "height");
    if (!id || !x || !y || !width || !height) {
        result.error(kInvalidArguments, QStringLiteral("setWindowBounds requires id, x, y, width, height"));
        return;
    }
    const std::optional<OwnedWindow> owned = ownedWindow(*id);
    if (!owned) {
        result.success(false);
        return;
    }
    const DisplayLayout displays(_system->displays());
    const ScreenRect display = displays.boundsOf(streamingDisplayID());
    // Fractions of a display without area would give a frame without size, so the request ends
    // here with false.
    if (display.width <= 0 || display.height <= 0) {
        windowManagerLog(QStringLiteral("Invalid screen frame dimensions: ") + describe(display));
        result.success(false);
        return;
    }
    // On a display at (1920, 0) of 1920 × 1080, the fractions 0.25, 0.5, 0.5, 0.5 give the frame
    // (2400, 540, 960, 540).
    const ScreenRect frame{display.x + display.width * *x, display.y + display.height * *y,
                           display.width * *width, display.height * *height};
    // Having an owner process is not enough: the window must also be among the windows listed for
    // that process before it is touched.
    const std::vector<WindowNumber> windows = _system->windowsOfProcess(owned->pid);
    if (std::find(windows.begin(), windows.end(), owned->window) == windows.end()) {
        result.success(false);
        return;
    }
    result.success(WindowPlacer(*_system, displays).setFrame(owned->window, frame));
}

void WindowManager::getWindowIcon(const ChannelValue& arguments, const MethodResult& result) {
    const std::optional<std::string> id = textArgument(arguments, "id");
    if (!id) {
        result.error(kInvalidArguments, QStringLiteral("getWindowIcon requires id"));
        return;
    }
    // Unlike ownedWindow(), this path logs nothing for a malformed id or a window without a
    // process; both lead to the null reply below.
    const std::optional<WindowNumber> window = parseWindowNumber(*id);
    const std::optional<ProcessId> pid = window ? _system->processOf(*window) : std::nullopt;
    // A pid exists only if window does, so dereferencing window here is valid.
    const std::optional<IconPixels> pixels =
        pid && !_system->windowsOfProcess(*pid).empty() ? _system->icon(*window) : std::nullopt;
    const std::optional<WindowIconImage> image = pixels ? WindowIconImage::render(*pixels) : std::nullopt;
    if (!image) {
        result.success(nullptr);
        return;
    }
    // The hash comes from the same rendering as iconHash in a listing, so the two can be compared.
    // The PNG is sent as Base64 because JSON text cannot carry raw bytes.
    result.success({{"hash", image->hash()}, {"data", image->png().toBase64().toStdString()}});
}

void WindowManager::setStreamingDisplayId(const ChannelValue& arguments, const MethodResult& result) {
    const std::optional<std::uint32_t> displayId = displayIdArgument(arguments);
    if (!displayId) {
        result.error(kInvalidArguments, QStringLiteral("setStreamingDisplayId requires displayId"));
        return;
    }
    // The id is stored without checking that such a display is connected. Later listings, focuses
    // and placements pick it up from here.
    _discovery->streamingDisplayID = *displayId;
    windowManagerLog(QStringLiteral("Streaming display set to: %1").arg(*displayId));
    result.success(nullptr);
}

void WindowManager::checkAccessibility(const ChannelValue&, const MethodResult& result) {
    // The answer tells whether the window system is reachable at this moment; a negative one also
    // leaves a log line.
    result.success(isTrusted());
}

// The X server asks nobody for permission: there is nothing to prompt for.
void WindowManager::requestAccessibility(const ChannelValue&, const MethodResult& result) {
    result.success(nullptr);
}

} // namespace zib::native
