#pragma once

#include "channels/channel_registry.h"
#include "native/linux/update_checker.h"

#include <QString>
#include <memory>

// The auto-update plug-in: answers the native end of the channel
// "app.zibdev.auto_update" with the update checker behind it. zib-host
// registers it at start-up; the registry's handler owns the instance. Main
// thread only.
//
// "setFeedURL" {"url": text}, "setScheduledCheckInterval" {"seconds": int}
// and "checkForUpdates" {"inBackground": bool}; the last answers when the
// check has ended: {"updateAvailable": bool, "version": newest listed}, or
// the error "CHECK_FAILED" with the reason.
namespace zib::native {

class AutoUpdatePlugin {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.auto_update");

    // Installs a new instance that checks for the running version and shows
    // results in message boxes.
    static void registerWith(ChannelRegistry& registrar);
    static std::shared_ptr<AutoUpdatePlugin> registerWith(ChannelRegistry& registrar,
                                                          std::shared_ptr<UpdateChecker> checker);

    explicit AutoUpdatePlugin(std::shared_ptr<UpdateChecker> checker);

    void handle(const MethodCall& call, const MethodResult& result);

private:
    void setFeedUrl(const ChannelValue& arguments, const MethodResult& result);
    void setScheduledCheckInterval(const ChannelValue& arguments, const MethodResult& result);
    void checkForUpdates(const ChannelValue& arguments, const MethodResult& result);

    std::shared_ptr<UpdateChecker> _checker;
};

} // namespace zib::native
