/*
 * Hands the native updater its feed address and check interval, and asks it for a check on demand.
 * Both entry points work on a state block that they share with the coroutine doing the set-up.
 * Concurrent initialisations wait on one future kept there; when an attempt ends, that future is
 * cleared, and the flag is set only on success, so a later call after a failure tries again. A
 * check initialises first when the flag is still unset.
 */
#include "app/desktop/auto_update_service.h"

#include "app/core/host_environment.h"
#include "app/core/log_service.h"
#include "app/desktop/channel_failure_text.h"
#include "channels/method_channel.h"

namespace zib {

namespace {

std::unique_ptr<AutoUpdateService>& sharedInstance() {
    static std::unique_ptr<AutoUpdateService> instance = std::make_unique<AutoUpdateService>();
    return instance;
}

void updateLog(const QString& message) {
    hlog(QStringLiteral("[AutoUpdate] ") + message);
}

} // namespace

AutoUpdateService& AutoUpdateService::shared() {
    return *sharedInstance();
}

void AutoUpdateService::resetForTesting() {
    sharedInstance() = std::make_unique<AutoUpdateService>();
}

QString AutoUpdateService::feedUrl() {
    const QString configured = readConfig(kFeedUrlVariable);
    return configured.isEmpty() ? kDefaultFeedUrl : configured;
}

QCoro::Task<void> AutoUpdateService::initialize() {
    // The local copy keeps the state alive while this coroutine is suspended, even if
    // resetForTesting replaces the instance meanwhile. Code after a co_await must use this copy
    // and not the members.
    const std::shared_ptr<State> state = _state;
    if (state->initialized) {
        co_return;
    }
    // Held here as well: work that ends at once (no plug-in) clears the shared one.
    std::optional<Future<void>> initializing = state->initializing;
    if (!initializing) {
        Completer<void> done;
        initializing = done.future();
        // Stored before the spawn because initializeOnce can finish at once and clear it. Storing
        // it afterwards would leave a completed future behind, which later calls would join
        // instead of trying again.
        state->initializing = initializing;
        spawn(initializeOnce(state, done));
    }
    co_await *initializing;
}

QCoro::Task<void> AutoUpdateService::initializeOnce(std::shared_ptr<State> state, Completer<void> done) {
    if (!state->plugin.missing()) {
        const QString feed = feedUrl();
        try {
            const MethodChannel channel(kChannel);
            auto setFeed = channel.invokeMethod(QStringLiteral("setFeedURL"), {{"url", feed.toStdString()}});
            co_await setFeed;
            auto setInterval = channel.invokeMethod(QStringLiteral("setScheduledCheckInterval"),
                                                    {{"seconds", kCheckIntervalSeconds}});
            co_await setInterval;
            // Reached only when both calls succeeded. If the interval call fails, the next attempt
            // sends the feed address again as well.
            state->initialized = true;
            updateLog(QStringLiteral("Initialized with feed: ") + feed);
        } catch (...) {
            if (state->plugin.shouldLog(std::current_exception())) {
                updateLog(QStringLiteral("Failed to initialize: ") +
                          channelFailureText(std::current_exception()));
            }
        }
    }
    // Also runs after a failure caught above, so waiters are released either way. Clearing comes
    // before completing, so that a waiter which calls initialize again starts a new attempt
    // instead of joining this finished one.
    state->initializing.reset();
    done.complete();
}

QCoro::Task<void> AutoUpdateService::checkForUpdates() {
    const std::shared_ptr<State> state = _state;
    if (!state->initialized) {
        auto initializing = initialize();
        co_await initializing;
    }
    updateLog(QStringLiteral("Checking for updates..."));
    // Tested after the initialisation, which may be what found the plug-in missing.
    if (state->plugin.missing()) {
        co_return;
    }
    try {
        const MethodChannel channel(kChannel);
        auto check = channel.invokeMethod(QStringLiteral("checkForUpdates"), {{"inBackground", false}});
        co_await check;
    } catch (...) {
        if (state->plugin.shouldLog(std::current_exception())) {
            updateLog(QStringLiteral("Failed to check for updates: ") +
                      channelFailureText(std::current_exception()));
        }
    }
}

} // namespace zib
