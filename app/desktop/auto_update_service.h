#pragma once

#include "app/desktop/plugin_presence.h"
#include "async/future.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

namespace zib {

// Configures and triggers the native update checker: gives it the feed
// address and the daily schedule once, and asks it to check now when the
// user wants. The checker shows its own dialogs. Never throws: failures are
// logged; once the plug-in turned out to be missing it is not asked again.
// The entry point initialises it; the Settings screen's "check for updates"
// action checks. Process-wide singleton; main thread only.
class AutoUpdateService {
public:
    static inline const QString kChannel = QStringLiteral("app.zibdev.auto_update");
    static inline const QString kFeedUrlVariable = QStringLiteral("ZIB_UPDATE_FEED_URL");
    static inline const QString kDefaultFeedUrl = QStringLiteral("https://zibdev.app/appcast.xml");
    static constexpr qint64 kCheckIntervalSeconds = 86400;

    static AutoUpdateService& shared();
    static void resetForTesting();

    // The feed address: ZIB_UPDATE_FEED_URL (trimmed) when not empty, else
    // the product's appcast.
    static QString feedUrl();

    // Sets feed and schedule once; a call while one runs joins it.
    QCoro::Task<void> initialize();
    // Initialises first if needed (and goes on if that failed), then asks for
    // a check in the foreground.
    QCoro::Task<void> checkForUpdates();

    bool initialized() const { return _state->initialized; }

private:
    // Shared with the calls in flight, which may outlive a reset instance.
    struct State {
        bool initialized = false;
        std::optional<Future<void>> initializing;
        PluginPresence plugin;
    };

    static QCoro::Task<void> initializeOnce(std::shared_ptr<State> state, Completer<void> done);

    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace zib
