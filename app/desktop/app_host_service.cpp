#include "app/desktop/app_host_service.h"

#include "channels/channel_exceptions.h"
#include "channels/method_channel.h"

#include <memory>

namespace zib {

namespace {

// One call on the channel; the native side's refusal and its absence are not
// the caller's concern.
QCoro::Task<void> invokeTask(QString method, ChannelValue arguments) {
    try {
        const MethodChannel channel(AppHostService::kChannel);
        auto call = channel.invokeMethod(std::move(method), std::move(arguments));
        co_await call;
    } catch (const PlatformException&) {
    } catch (const MissingPluginException&) {
    }
}

Future<void> invoke(const char* method, ChannelValue arguments = nullptr) {
    return spawn(invokeTask(QString::fromLatin1(method), std::move(arguments)));
}

std::unique_ptr<AppHostService>& sharedInstance() {
    // The registry first: statics end in reverse order, and the instance
    // takes its handler out of the registry when it ends.
    ChannelRegistry::shared();
    static std::unique_ptr<AppHostService> instance;
    return instance;
}

// Answers one question of the shell with the callback's bool; yes when there
// is no callback or it has no answer.
// A question that failed is answered with the error, which the shell takes
// as a yes.
QCoro::Task<void> answerQuestion(std::function<QCoro::Task<std::optional<bool>>()> ask, MethodResult result) {
    try {
        bool answer = true;
        if (ask) {
            auto asking = ask();
            answer = (co_await asking).value_or(true);
        }
        result.success(answer);
    } catch (const std::exception& error) {
        result.error(QStringLiteral("PROMPT_FAILED"), QString::fromUtf8(error.what()));
    }
}

// The shell waits for this answer before it lets the process end; a failed
// shutdown still answers, so that it need not wait for its fallback.
QCoro::Task<void> answerQuit(std::function<Future<void>()> quit, MethodResult result) {
    try {
        if (quit) {
            co_await quit();
        }
    } catch (const std::exception&) {
    }
    result.success(nullptr);
}

} // namespace

AppHostService& AppHostService::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<AppHostService>();
    }
    return *instance;
}

void AppHostService::resetForTesting() {
    sharedInstance().reset();
    shared();
}

// The handler holds no reference to this object: it looks the callbacks up on
// the shared instance when a call arrives.
AppHostService::AppHostService() {
    MethodChannel(kChannel).setMethodCallHandler([](const MethodCall& call, const MethodResult& result) {
        AppHostService& service = AppHostService::shared();
        const auto run = [&result](const std::function<void()>& callback) {
            if (callback) {
                callback();
            }
            result.success(nullptr);
        };
        if (call.method == QLatin1String("showPairing")) {
            run(service.onShowPairing);
        } else if (call.method == QLatin1String("showSettings")) {
            run(service.onShowSettings);
        } else if (call.method == QLatin1String("showTerminal")) {
            run(service.onShowTerminal);
        } else if (call.method == QLatin1String("confirmWindowClose")) {
            spawn(answerQuestion(service.onConfirmWindowClose, result));
        } else if (call.method == QLatin1String("confirmQuit")) {
            spawn(answerQuestion(service.onConfirmQuit, result));
        } else if (call.method == QLatin1String("quit")) {
            spawn(answerQuit(service.onQuit, result));
        } else {
            result.success(nullptr);
        }
    });
}

AppHostService::~AppHostService() {
    MethodChannel(kChannel).setMethodCallHandler({});
}

void AppHostService::clearCallbacks() {
    onShowPairing = {};
    onShowSettings = {};
    onShowTerminal = {};
    onQuit = {};
    onConfirmWindowClose = {};
    onConfirmQuit = {};
}

Future<void> AppHostService::updateState(int connectedClientCount, bool isConnectedToServer, bool isStreaming,
                                         int pairedDeviceCount, const QStringList& pairedDeviceNames,
                                         const QString& statusMessage) {
    ChannelValue names = ChannelValue::array();
    for (const QString& name : pairedDeviceNames) {
        names.push_back(name.toStdString());
    }
    return invoke("updateState", {{"isConnectedToServer", isConnectedToServer},
                                  {"isStreaming", isStreaming},
                                  {"connectedClientCount", connectedClientCount},
                                  {"pairedDeviceCount", pairedDeviceCount},
                                  {"pairedDeviceNames", std::move(names)},
                                  {"statusMessage", statusMessage.toStdString()},
                                  {"errorMessage", ""}});
}

Future<void> AppHostService::showMainWindow() {
    return invoke("showMainWindow");
}

Future<void> AppHostService::notifyPairingComplete(const QString& deviceName) {
    return invoke("notifyPairingComplete", {{"deviceName", deviceName.toStdString()}});
}

Future<void> AppHostService::updateTerminalSessionCount(int count) {
    return invoke("updateTerminalSessionCount", {{"count", count}});
}

Future<void> AppHostService::showWindowForPrompt() {
    return invoke("showWindowForPrompt");
}

Future<void> AppHostService::restoreWindowAfterPrompt() {
    return invoke("restoreWindowAfterPrompt");
}

} // namespace zib
