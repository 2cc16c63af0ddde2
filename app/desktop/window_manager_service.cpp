/*
 * Keeps a copy of the desktop's windows and serves the phones from it over the message sink. A
 * timer polls the backend; each snapshot is compared with the stored one, replaces it, and is
 * broadcast when something visible changed. Phone messages are decoded into requests, which call
 * the backend and, for focus and icons, answer through the sink. What these coroutines share sits
 * in one State that they co-own, so a call can end after the service is destroyed. Backend errors
 * are logged and turned into false or nothing; once the plug-in proves missing, the timer is
 * dropped and loading, focusing and resizing return early.
 */
#include "app/desktop/window_manager_service.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/core/message_fields.h"
#include "app/core/repeated_failure_log.h"
#include "app/desktop/plugin_presence.h"
#include "protocol/wire_message.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zib {

namespace {

using protocol::WindowInfo;
using protocol::WindowSnapshot;

// Hands out the owning pointer itself, so that resetForTesting can replace the instance; the
// static is built at the first call.
std::unique_ptr<WindowManagerService>& sharedInstance() {
    static std::unique_ptr<WindowManagerService> instance = std::make_unique<WindowManagerService>();
    return instance;
}

void log(const QString& message) {
    hlog(message, WindowManagerService::kLogSource);
}

void logFailure(const char* operation, const std::exception_ptr& error) {
    log(QLatin1String(operation) + QStringLiteral(" failed: ") + errorText(error));
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// A poll timer may be dropped from inside its own timeout (a sink that stops
// monitoring): it is stopped at once and deleted on a later turn of the loop.
struct DeleteTimerLater {
    void operator()(QTimer* timer) const {
        timer->stop();
        // deleteLater needs an event loop to carry it out; without an application object the timer
        // is deleted on the spot.
        if (QCoreApplication::instance()) {
            timer->deleteLater();
        } else {
            delete timer;
        }
    }
};

// True when the new snapshot differs from the stored windows and focused id
// in what the phones show: the focused window, the set of windows, or a
// window's title or bounds. The application name, the icon hash and whether a
// window is on the streamed display do not count.
bool hasChanged(const std::vector<WindowInfo>& windows, const std::optional<std::string>& focusedWindowId,
                const WindowSnapshot& snapshot) {
    if (focusedWindowId != snapshot.focusedWindowId || windows.size() != snapshot.windows.size()) {
        return true;
    }
    // Holds pointers into windows, which stays unaltered during the comparison. If two stored
    // windows share an id, emplace keeps the first.
    std::unordered_map<std::string, const WindowInfo*> stored;
    for (const WindowInfo& window : windows) {
        stored.emplace(window.id, &window);
    }
    std::unordered_set<std::string> newIds;
    for (const WindowInfo& window : snapshot.windows) {
        newIds.insert(window.id);
    }
    // Equal counts do not prove that no window went away when ids repeat. With a and b stored and
    // a snapshot of a twice, both new ids are found in the store, and only this loop notices that
    // b is gone.
    for (const WindowInfo& window : windows) {
        if (!newIds.contains(window.id)) {
            return true;
        }
    }
    for (const WindowInfo& window : snapshot.windows) {
        const auto old = stored.find(window.id);
        if (old == stored.end()) {
            return true;
        }
        if (old->second->title != window.title || old->second->bounds != window.bounds) {
            return true;
        }
    }
    // Order does not count: a and b stored against b and a in the snapshot ends here as unchanged.
    return false;
}

void send(const WindowManagerService::MessageSink& sink, std::string_view type, nlohmann::ordered_json data) {
    if (sink) {
        sink(protocol::WireMessageCodec::toOutgoingJson(type, std::move(data)));
    }
}

// What a window message asks for, once its fields were found.
using Request = std::function<Future<bool>()>;

} // namespace

// Owned jointly by the service and its running coroutines, so that whatever they touch after a
// wait is still there.
struct WindowManagerService::State {
    std::unique_ptr<WindowBackend> backend;
    std::chrono::milliseconds pollInterval;
    std::vector<WindowInfo> windows;
    // Comes from the last snapshot, or from a focus request that succeeded since; the id need not
    // occur in windows.
    std::optional<std::string> focusedWindowId;
    // Monitoring is on exactly while this is set; dropping the timer is how it ends.
    std::unique_ptr<QTimer, DeleteTimerLater> pollTimer;
    MessageSink messageSink;
    PluginPresence plugin;
    // The poll fails on every tick while the window server is unwell.
    RepeatedFailureLog pollFailures{QStringLiteral("getWindows"), log};

    // Whether the failure of a backend call is worth a line (it does not
    // only repeat that the plug-in is missing); without a plug-in nothing is
    // polled any more.
    bool worthLogging(const std::exception_ptr& error) {
        // shouldLog goes first because it is what records a missing plug-in, which the next line
        // then reads.
        const bool worth = plugin.shouldLog(error);
        if (plugin.missing()) {
            pollTimer.reset();
        }
        return worth;
    }
    void failed(const char* operation, const std::exception_ptr& error) {
        if (worthLogging(error)) {
            logFailure(operation, error);
        }
    }

    // The operations below keep the state alive until they finish.
    static QCoro::Task<void> update(std::shared_ptr<State> state);
    static QCoro::Task<void> broadcastWindowList(std::shared_ptr<State> state);
    static QCoro::Task<void> sendWindowList(std::shared_ptr<State> state);
    static QCoro::Task<bool> focusWindow(std::shared_ptr<State> state, std::string id);
    static QCoro::Task<bool> setWindowBounds(std::shared_ptr<State> state, std::string id, double x, double y,
                                             double width, double height);
    static QCoro::Task<void> setStreamingDisplayId(std::shared_ptr<State> state,
                                                   std::optional<std::string> displayId);
    static QCoro::Task<bool> processMessage(std::shared_ptr<State> state, QString text);
    static QCoro::Task<bool> focusRequest(std::shared_ptr<State> state, std::string id);
    static QCoro::Task<bool> fitRequest(std::shared_ptr<State> state, std::string id,
                                        nlohmann::json visibleRegion);
    static QCoro::Task<bool> iconRequest(std::shared_ptr<State> state, std::string hash);

    // The request a decoded message stands for, or none (after its log line
    // when fields are missing) when the service does not take it.
    static std::optional<Request> request(const std::shared_ptr<State>& state, DecodedMessage message);

    // Loads a snapshot; none, after a log line, when the backend failed.
    static QCoro::Task<std::optional<WindowSnapshot>> loadSnapshot(std::shared_ptr<State> state);
    void store(WindowSnapshot snapshot) {
        windows = std::move(snapshot.windows);
        focusedWindowId = std::move(snapshot.focusedWindowId);
    }
};

WindowManagerService& WindowManagerService::shared() {
    return *sharedInstance();
}

// Replacing the instance destroys the old one, so references obtained from shared() earlier must
// not be used afterwards. A null backend stands for the platform's own.
void WindowManagerService::resetForTesting(std::unique_ptr<WindowBackend> backend,
                                           std::chrono::milliseconds pollInterval) {
    sharedInstance() = std::make_unique<WindowManagerService>(
        backend ? std::move(backend) : WindowBackend::forCurrentPlatform(), pollInterval);
}

WindowManagerService::WindowManagerService(std::unique_ptr<WindowBackend> backend,
                                           std::chrono::milliseconds pollInterval)
    : _state(std::make_shared<State>()) {
    _state->backend = std::move(backend);
    _state->pollInterval = pollInterval;
}

WindowManagerService::~WindowManagerService() {
    // Operations still in flight finish on the state, but nothing more is
    // polled or sent.
    _state->pollTimer.reset();
    _state->messageSink = nullptr;
}

void WindowManagerService::setMessageSink(MessageSink sink) {
    _state->messageSink = std::move(sink);
}

bool WindowManagerService::hasMessageSink() const {
    return static_cast<bool>(_state->messageSink);
}

// The reference leads into the live state: the next stored snapshot replaces the list, so copy
// what has to last across a wait.
const std::vector<WindowInfo>& WindowManagerService::windows() const {
    return _state->windows;
}

const std::optional<std::string>& WindowManagerService::focusedWindowId() const {
    return _state->focusedWindowId;
}

// Monitoring

void WindowManagerService::startMonitoring() {
    if (_state->plugin.missing()) {
        return; // said once, when it showed
    }
    log(QStringLiteral("Starting window monitoring"));
    // Starting twice replaces the first timer, which its deleter stops, so there are not two polls
    // per interval.
    _state->pollTimer.reset(new QTimer);
    // The state owns the timer and the timer owns this callback, so a strong pointer here would
    // form a cycle that keeps both alive.
    const std::weak_ptr<State> weak = _state;
    QObject::connect(_state->pollTimer.get(), &QTimer::timeout, [weak] {
        if (auto state = weak.lock()) {
            spawn(State::update(std::move(state)));
        }
    });
    _state->pollTimer->start(_state->pollInterval);
    // The first poll runs now; a failure that ends monitoring finds the timer.
    spawn(State::update(_state));
}

// Only the timer goes: a poll already waiting for the backend still stores its snapshot and may
// still broadcast it.
void WindowManagerService::stopMonitoring() {
    log(QStringLiteral("Stopping window monitoring"));
    _state->pollTimer.reset();
}

bool WindowManagerService::isMonitoring() const {
    return _state->pollTimer != nullptr;
}

QCoro::Task<std::optional<WindowSnapshot>>
WindowManagerService::State::loadSnapshot(std::shared_ptr<State> state) {
    if (state->plugin.missing()) {
        co_return std::nullopt;
    }
    try {
        auto loaded = state->backend->getWindows();
        WindowSnapshot snapshot = co_await loaded;
        state->pollFailures.succeeded();
        co_return snapshot;
    } catch (...) {
        const auto error = std::current_exception();
        // Asked before pollFailures hears of the error, since this call also ends the polling when
        // the plug-in is missing; repeats of that error stop here.
        if (state->worthLogging(error)) {
            state->pollFailures.failed(errorText(error));
        }
    }
    co_return std::nullopt;
}

// Polls don't wait for each other; the one to finish last leaves its
// snapshot.
QCoro::Task<void> WindowManagerService::State::update(std::shared_ptr<State> state) {
    auto loaded = loadSnapshot(state);
    std::optional<WindowSnapshot> snapshot = co_await loaded;
    if (!snapshot) {
        co_return;
    }
    // Compared before store() overwrites the old list. No wait lies between the comparison and the
    // store, so another poll cannot slip in and change what was compared.
    const bool changed = hasChanged(state->windows, state->focusedWindowId, *snapshot);
    // Stored even when nothing visible changed, because icon hashes may have, and iconRequest
    // looks windows up by them.
    state->store(std::move(*snapshot));
    if (changed) {
        auto broadcast = broadcastWindowList(state);
        co_await broadcast;
    }
}

// Broadcasting

Future<void> WindowManagerService::broadcastWindowList() {
    return spawn(State::broadcastWindowList(_state));
}

QCoro::Task<void> WindowManagerService::State::broadcastWindowList(std::shared_ptr<State> state) {
    if (!state->messageSink) {
        log(QStringLiteral("No data channel callback set"));
        co_return;
    }
    // With nothing cached, the list is loaded on demand, so a phone that connects before the first
    // poll has finished can still get one.
    if (state->windows.empty()) {
        log(QStringLiteral("No windows cached, triggering discovery for new client"));
        auto loaded = loadSnapshot(state);
        std::optional<WindowSnapshot> snapshot = co_await loaded;
        if (!snapshot) {
            co_return;
        }
        state->store(std::move(*snapshot));
        // If the desktop really has no windows, nothing is sent.
        if (state->windows.empty()) {
            co_return;
        }
    }
    auto sent = sendWindowList(state);
    co_await sent;
}

// The list goes to the sink set when sending began, even when it is cleared
// while the focused window's icon loads: the phones asked for this list.
QCoro::Task<void> WindowManagerService::State::sendWindowList(std::shared_ptr<State> state) {
    const MessageSink sink = state->messageSink;
    nlohmann::ordered_json windowList = nlohmann::ordered_json::array();
    for (const WindowInfo& window : state->windows) {
        windowList.push_back(window.toJson());
    }
    // Copied before the wait, so that the id and the icon sent belong together even if a poll
    // stores another focus meanwhile.
    const std::optional<std::string> focusedId = state->focusedWindowId;
    nlohmann::ordered_json data = {{"windows", std::move(windowList)}};
    if (focusedId) {
        data["focusedWindowId"] = *focusedId;
        // The icon is an extra: if loading it fails or yields none, the list goes out without that
        // field.
        try {
            auto loaded = state->backend->getWindowIcon(*focusedId);
            const std::optional<protocol::WindowIconData> icon = co_await loaded;
            if (icon) {
                data["focusedWindowIcon"] = icon->data;
            }
        } catch (...) {
            state->failed("getWindowIcon", std::current_exception());
        }
    }
    send(sink, "window_list", std::move(data));
}

// Backend operations

Future<bool> WindowManagerService::focusWindow(const std::string& id) {
    return spawn(State::focusWindow(_state, id));
}

QCoro::Task<bool> WindowManagerService::State::focusWindow(std::shared_ptr<State> state, std::string id) {
    // focusWindow and setWindowBounds share this shape: a plug-in known to be missing gives false
    // without a call, and an exception is logged and becomes false too. Callers therefore cannot
    // tell a refusal from a failure.
    if (state->plugin.missing()) {
        co_return false;
    }
    try {
        auto focused = state->backend->focusWindow(id);
        const bool success = co_await focused;
        co_return success;
    } catch (...) {
        state->failed("focusWindow", std::current_exception());
    }
    co_return false;
}

Future<bool> WindowManagerService::setWindowBounds(const std::string& id, double x, double y, double width,
                                                   double height) {
    return spawn(State::setWindowBounds(_state, id, x, y, width, height));
}

QCoro::Task<bool> WindowManagerService::State::setWindowBounds(std::shared_ptr<State> state, std::string id,
                                                               double x, double y, double width,
                                                               double height) {
    if (state->plugin.missing()) {
        co_return false;
    }
    try {
        auto set = state->backend->setWindowBounds(id, x, y, width, height);
        const bool success = co_await set;
        co_return success;
    } catch (...) {
        state->failed("setWindowBounds", std::current_exception());
    }
    co_return false;
}

Future<void> WindowManagerService::setStreamingDisplayId(std::optional<std::string> displayId) {
    return spawn(State::setStreamingDisplayId(_state, std::move(displayId)));
}

QCoro::Task<void> WindowManagerService::State::setStreamingDisplayId(std::shared_ptr<State> state,
                                                                     std::optional<std::string> displayId) {
    if (state->plugin.missing()) {
        co_return;
    }
    try {
        auto set = state->backend->setStreamingDisplayId(displayId);
        co_await set;
        if (displayId) {
            log(QStringLiteral("Set streaming display ID: ") + text(*displayId));
        }
    } catch (...) {
        // The error stops here, so a capture start that reports its display through this call goes
        // on even when the backend fails.
        state->failed("setStreamingDisplayId", std::current_exception());
    }
}

// Phone messages

Future<bool> WindowManagerService::processDataChannelMessage(const QString& text) {
    return spawn(State::processMessage(_state, text));
}

QCoro::Task<bool> WindowManagerService::State::processMessage(std::shared_ptr<State> state, QString text) {
    std::optional<Request> request;
    // Only decoding and the search for fields are covered here; the request itself runs outside,
    // so its errors are not logged as parse failures.
    try {
        request = State::request(state, decodeMessage(text));
    } catch (...) {
        log(QStringLiteral("Failed to parse message: ") + errorText(std::current_exception()));
    }
    // Text that did not parse, unknown types and missing fields all arrive here without a request,
    // and the caller gets false.
    if (!request) {
        co_return false;
    }
    auto handled = (*request)();
    const bool success = co_await handled;
    co_return success;
}

std::optional<Request> WindowManagerService::State::request(const std::shared_ptr<State>& state,
                                                            DecodedMessage message) {
    const QString type = message.type.value_or(QString());
    ChannelValue& data = message.data;
    if (type == QLatin1String("window_focus")) {
        const auto windowId = readString(data, "windowId");
        if (!windowId) {
            log(QStringLiteral("window_focus missing windowId"));
            return std::nullopt;
        }
        return [state, id = windowId->toStdString()] { return spawn(focusRequest(state, id)); };
    }
    if (type == QLatin1String("window_fit")) {
        const auto windowId = readString(data, "windowId");
        // Tested for presence only; the value itself is moved out of data below, after which this
        // pointer is of no use.
        const ChannelValue* region = readObject(data, "visibleRegion");
        if (!windowId || !region) {
            log(QStringLiteral("window_fit missing required fields"));
            return std::nullopt;
        }
        // Moved, not copied: the phone decides how large the region is.
        return [state, id = windowId->toStdString(), region = std::move(data.at("visibleRegion"))]() mutable {
            // Moving the region out makes this request good for a single call, which is what
            // processMessage makes.
            return spawn(fitRequest(state, id, std::move(region)));
        };
    }
    if (type == QLatin1String("icon_request")) {
        const auto hash = readString(data, "hash");
        if (!hash) {
            log(QStringLiteral("icon_request missing hash"));
            return std::nullopt;
        }
        return [state, hash = hash->toStdString()] { return spawn(iconRequest(state, hash)); };
    }
    return std::nullopt;
}

QCoro::Task<bool> WindowManagerService::State::focusRequest(std::shared_ptr<State> state, std::string id) {
    log(QStringLiteral("Handling window focus request: ") + text(id));
    auto focused = focusWindow(state, id);
    const bool success = co_await focused;
    // The phone is told the outcome either way, through the sink set at this moment, not the one
    // set when the request arrived.
    send(state->messageSink, "window_focus", {{"windowId", id}, {"success", success}});
    if (success) {
        // Stored ahead of the next poll, so this change of focus alone sets off no broadcast: a
        // snapshot that names the same id compares equal.
        state->focusedWindowId = id;
    }
    co_return success;
}

QCoro::Task<bool> WindowManagerService::State::fitRequest(std::shared_ptr<State> state, std::string id,
                                                          nlohmann::json visibleRegion) {
    log(QStringLiteral("Handling window fit request: ") + text(id));
    // Filled in the order of keys, so region[0] to region[3] are x, y, width and height as
    // setWindowBounds takes them.
    std::array<double, 4> region{};
    try {
        const char* keys[] = {"x", "y", "width", "height"};
        for (std::size_t i = 0; i < region.size(); ++i) {
            const auto value = readNumber(visibleRegion, keys[i]);
            if (!value) {
                // Thrown to land in the handler below, which treats a missing number like an error
                // from reading one: it is logged, the result is false, and the backend is not
                // called.
                throw FormatError(QStringLiteral("\"%1\" is missing").arg(QLatin1String(keys[i])));
            }
            region[i] = *value;
        }
    } catch (...) {
        state->failed("setWindowBounds", std::current_exception());
        co_return false;
    }
    auto set = setWindowBounds(state, id, region[0], region[1], region[2], region[3]);
    // No answer is sent for a fit; while monitoring runs, the phones learn the new bounds when a
    // poll finds them changed.
    const bool success = co_await set;
    co_return success;
}

QCoro::Task<bool> WindowManagerService::State::iconRequest(std::shared_ptr<State> state, std::string hash) {
    log(QStringLiteral("Handling icon request: ") + text(hash));
    // Windows may share a hash; the first match will do, because the reply is labelled with the
    // hash and not with a window.
    const auto window = std::find_if(state->windows.begin(), state->windows.end(),
                                     [&hash](const WindowInfo& w) { return w.iconHash == hash; });
    if (window == state->windows.end()) {
        co_return false;
    }
    std::optional<protocol::WindowIconData> icon;
    try {
        // The iterator must not be used after the wait below: a poll may have replaced the list it
        // points into.
        auto loaded = state->backend->getWindowIcon(window->id);
        icon = co_await loaded;
    } catch (...) {
        state->failed("getWindowIcon", std::current_exception());
    }
    // A failed load and a window without an icon end alike: false, and no reply to the phone.
    if (!icon) {
        co_return false;
    }
    send(state->messageSink, "icon_data", {{"hash", hash}, {"data", icon->data}});
    co_return true;
}

} // namespace zib
