#pragma once

#include "channels/channel_registry.h"

#include <QString>
#include <memory>

// The launch-at-login plug-in: answers the native end of the channel
// "app.zibdev.launch_at_login". Launch at login is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/zib-host.desktop that runs this executable;
// enabling writes it, disabling removes it. zib-host registers it at
// start-up; the registry's handler owns the instance. Main thread only.
namespace zib::native {

class LaunchAtLoginPlugin {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.launch_at_login");

    // Installs a new instance for the user's config folder and the running
    // executable.
    static void registerWith(ChannelRegistry& registrar);
    // The same for another config folder (the one holding "autostart") and
    // program path.
    static std::shared_ptr<LaunchAtLoginPlugin> registerWith(ChannelRegistry& registrar, QString configFolder,
                                                             QString programPath);

    LaunchAtLoginPlugin(QString configFolder, QString programPath);

    void handle(const MethodCall& call, const MethodResult& result);

    QString entryPath() const;
    // The entry exists as a regular file of this user (not a link), starts
    // this program and is not switched off.
    bool isEnabled() const;
    // Writes or removes the entry; logs the outcome. False on failure.
    bool setLaunchAtLogin(bool enabled);

private:
    bool writeEntry();
    bool removeEntry();

    QString _autostartFolder;
    QString _programPath;
};

} // namespace zib::native
