/*
 * Sends the app end a cursor picture when its hash differs from the last one seen. A start makes a
 * first check, then lets the source's change notices, or else a timer, trigger further ones; each
 * check asks for an asynchronous reading that ends in cursorRead. At most one such reading is
 * under way per run, and a run number makes answers from before a stop fall away. One-off requests
 * for the current cursor bypass all this state.
 */
#include "native/linux/cursor_monitor.h"

#include "app/core/log_service.h"
#include "app/identity/device_storage.h" // formatReal
#include "async/future.h"
#include "native/linux/x11_cursor_source.h"

#include <QCoreApplication>

namespace zib::native {

namespace {

void monitorLog(const QString& message) {
    hlog(QStringLiteral("[CursorMonitor] ") + message);
}

} // namespace

void CursorMonitor::registerWith(ChannelRegistry& registrar, const std::string& displayName) {
    registerWith(registrar, std::make_unique<X11CursorSource>(displayName));
    // The quit handler captures registrar by reference, so registrar must still exist when the
    // application quits.
    if (auto* application = QCoreApplication::instance()) {
        // The handler owns the monitor, and the monitor its X connection.
        QObject::connect(application, &QCoreApplication::aboutToQuit, application,
                         [&registrar] { registrar.setHandler(kChannelName, ChannelSide::native, {}); });
    }
}

std::shared_ptr<CursorMonitor> CursorMonitor::registerWith(ChannelRegistry& registrar,
                                                           std::unique_ptr<CursorSource> source) {
    auto instance = std::make_shared<CursorMonitor>(std::move(source));
    registrar.setHandler(
        kChannelName, ChannelSide::native,
        [instance](const MethodCall& call, const MethodResult& result) { instance->handle(call, result); });
    monitorLog(QStringLiteral("Plugin registered"));
    return instance;
}

CursorMonitor::CursorMonitor(std::unique_ptr<CursorSource> source)
    : _source(std::move(source)) {}

CursorMonitor::~CursorMonitor() {
    if (_isMonitoring) {
        _source->stopWatching();
    }
}

void CursorMonitor::handle(const MethodCall& call, const MethodResult& result) {
    if (call.method == QLatin1String("startMonitoring")) {
        startMonitoring();
        result.success();
    } else if (call.method == QLatin1String("stopMonitoring")) {
        stopMonitoring();
        result.success();
    } else if (call.method == QLatin1String("getCurrentCursor")) {
        getCurrentCursor(result);
    } else {
        result.notImplemented();
    }
}

void CursorMonitor::startMonitoring() {
    if (_isMonitoring) {
        monitorLog(QStringLiteral("Already monitoring"));
        return;
    }
    monitorLog(QStringLiteral("Starting cursor monitoring at ") +
               formatReal(static_cast<double>(kPollingInterval.count())) + QStringLiteral("ms interval"));
    _isMonitoring = true;
    // With no hash stored, the first picture read is sent even if it equals the last one of the
    // previous run.
    _lastCursorHash.reset();
    checkCursor();
    // The callbacks get a weak pointer, so they neither keep the monitor alive nor touch it once
    // it is destroyed.
    const std::weak_ptr<CursorMonitor> weak = weak_from_this();
    const auto check = [weak] {
        if (auto self = weak.lock()) {
            self->checkCursor();
        }
    };
    if (_source->watch(check)) {
        return;
    }
    _pollTimer = std::make_unique<QTimer>();
    QObject::connect(_pollTimer.get(), &QTimer::timeout, check);
    _pollTimer->start(kPollingInterval);
}

void CursorMonitor::stopMonitoring() {
    if (!_isMonitoring) {
        return;
    }
    monitorLog(QStringLiteral("Stopping cursor monitoring"));
    _source->stopWatching();
    _pollTimer.reset();
    _isMonitoring = false;
    _lastCursorHash.reset();
    // Readings still under way now carry an old run number and do not reach cursorRead, which
    // would have cleared _isReading. It has to be cleared here, or the next run would wait for
    // them for ever.
    ++_run;
    _isReading = false;
    _readAgain = false;
}

void CursorMonitor::checkCursor() {
    // Notices that arrive during a reading collapse into one flag: five of them lead to one
    // further reading, not five.
    if (_isReading) {
        _readAgain = true;
        return;
    }
    _isReading = true;
    _source->read([weak = weak_from_this(), run = _run](std::optional<CursorImage> image) {
        auto self = weak.lock();
        if (self && self->_run == run) {
            self->cursorRead(std::move(image));
        }
    });
}

void CursorMonitor::cursorRead(std::optional<CursorImage> image) {
    // Cleared first, as the checkCursor call at the end would otherwise only set _readAgain again.
    _isReading = false;
    // A failed reading keeps the last hash, so the same cursor read afterwards is not sent again.
    if (image) {
        const std::uint64_t hash = image->hash();
        if (_lastCursorHash != hash) {
            // Kept even when the encoding fails: that picture is not tried again.
            _lastCursorHash = hash;
            if (std::optional<ChannelValue> data = cursorData(*image)) {
                // The reply, or the lack of a handler at the app end, is ignored.
                spawn(_channel.invokeMethod(QStringLiteral("onCursorChanged"), std::move(*data)));
            } else {
                monitorLog(QStringLiteral("Failed to convert cursor to PNG"));
            }
        }
    }
    if (std::exchange(_readAgain, false)) {
        checkCursor();
    }
}

void CursorMonitor::getCurrentCursor(const MethodResult& result) {
    // Captures only result, so stopping the monitoring does not cancel the answer. A failure gives
    // a null value, not an error.
    _source->read([result](std::optional<CursorImage> image) {
        std::optional<ChannelValue> data = image ? cursorData(*image) : std::nullopt;
        result.success(data ? std::move(*data) : ChannelValue(nullptr));
    });
}

std::optional<ChannelValue> CursorMonitor::cursorData(const CursorImage& image) {
    const std::optional<QByteArray> png = image.pngData();
    if (!png) {
        return std::nullopt;
    }
    // The hash goes out as a signed number: values from 2^63 up turn negative, all bits set giving
    // -1. Comparing two of them for equality still works.
    return ChannelValue{
        {"imageData", png->toBase64().toStdString()},      {"hotSpotX", static_cast<double>(image.hotSpotX)},
        {"hotSpotY", static_cast<double>(image.hotSpotY)}, {"width", static_cast<double>(image.width)},
        {"height", static_cast<double>(image.height)},     {"hash", static_cast<std::int64_t>(image.hash())},
    };
}

} // namespace zib::native
