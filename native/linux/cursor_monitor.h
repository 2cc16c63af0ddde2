#pragma once

#include "channels/channel_registry.h"
#include "channels/method_channel.h"
#include "native/linux/cursor_source.h"

#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The cursor monitor plug-in: answers the native end of the channel
// "app.zibdev.cursor_monitor". While monitoring it checks the system cursor
// whenever its source says it may have changed (or every kPollingInterval
// when the source cannot tell) and calls "onCursorChanged" at the app end
// with the new picture as PNG, its hot spot and size; an unchanged cursor
// sends nothing. One instance for the process, made by registerWith and
// owned by the channel's handler; main thread only.
namespace zib::native {

class CursorMonitor : public std::enable_shared_from_this<CursorMonitor> {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.cursor_monitor");
    static constexpr std::chrono::milliseconds kPollingInterval{50};

    // Installs a new instance over the X display displayName ($DISPLAY when
    // empty) as the native handler of the channel. When the application
    // quits the handler is removed, and with it the X connection.
    static void registerWith(ChannelRegistry& registrar, const std::string& displayName = {});
    // The same over another cursor source.
    static std::shared_ptr<CursorMonitor> registerWith(ChannelRegistry& registrar,
                                                       std::unique_ptr<CursorSource> source);

    // Use registerWith; public for make_shared.
    explicit CursorMonitor(std::unique_ptr<CursorSource> source);
    ~CursorMonitor();
    CursorMonitor(const CursorMonitor&) = delete;
    CursorMonitor& operator=(const CursorMonitor&) = delete;

    void handle(const MethodCall& call, const MethodResult& result);
    bool isMonitoring() const { return _isMonitoring; }

    // The channel's cursor data map of image; nullopt when it cannot be
    // encoded as PNG.
    static std::optional<ChannelValue> cursorData(const CursorImage& image);

private:
    void startMonitoring();
    void stopMonitoring();
    void getCurrentCursor(const MethodResult& result);
    // Reads the cursor unless a reading of this run is under way; then it
    // reads once more after that one.
    void checkCursor();
    void cursorRead(std::optional<CursorImage> image);

    MethodChannel _channel{kChannelName, ChannelSide::native};
    std::unique_ptr<CursorSource> _source;
    std::unique_ptr<QTimer> _pollTimer;
    std::optional<std::uint64_t> _lastCursorHash;
    bool _isMonitoring = false;
    // Readings asked for by an earlier run (before a stop) are dropped.
    std::uint64_t _run = 0;
    bool _isReading = false;
    bool _readAgain = false;
};

} // namespace zib::native
