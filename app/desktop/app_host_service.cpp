#include "app/desktop/app_host_service.h"

#include "channels/channel_exceptions.h"
#include "channels/method_channel.h"

#include <QCoro/QCoroTask>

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

} // namespace

AppHostService& AppHostService::shared() {
    static AppHostService instance;
    return instance;
}

Future<void> AppHostService::updateState(int connectedClientCount, bool isConnectedToServer, bool isStreaming,
                                         int pairedDeviceCount, const QStringList& pairedDeviceNames,
                                         const QString& statusMessage) {
    ChannelValue names = ChannelValue::array();
    for (const QString& name : pairedDeviceNames) {
        names.push_back(name.toStdString());
    }
    return spawn(invokeTask(QStringLiteral("updateState"), {{"isConnectedToServer", isConnectedToServer},
                                                            {"isStreaming", isStreaming},
                                                            {"connectedClientCount", connectedClientCount},
                                                            {"pairedDeviceCount", pairedDeviceCount},
                                                            {"pairedDeviceNames", std::move(names)},
                                                            {"statusMessage", statusMessage.toStdString()},
                                                            {"errorMessage", ""}}));
}

} // namespace zib
