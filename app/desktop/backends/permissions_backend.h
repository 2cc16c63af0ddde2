#pragma once

#include "channels/method_channel.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <memory>

namespace zib {

// Whether each privacy permission is granted, keyed by permission name. The
// permissions service always answers both keys below.
using PermissionsStatus = QMap<QString, bool>;

namespace permissions {
inline const QString kScreenRecording = QStringLiteral("screenRecording");
inline const QString kAccessibility = QStringLiteral("accessibility");
} // namespace permissions

// Reads and requests the Screen Recording and Accessibility permissions on
// the host's platform. Used only by the permissions service, which catches
// everything a backend throws.
class PermissionsBackend {
public:
    virtual ~PermissionsBackend() = default;

    virtual QCoro::Task<PermissionsStatus> checkAll() = 0;
    virtual QCoro::Task<bool> checkAccessibility() = 0;
    virtual QCoro::Task<void> requestAccessibility() = 0;
    virtual QCoro::Task<void> requestScreenRecording() = 0;

    // The backend of the platform this host runs on: the native permissions
    // plug-in behind its method channel.
    static std::unique_ptr<PermissionsBackend> forCurrentPlatform();
};

// Asks the native permissions plug-in over its method channel. An empty answer
// counts as "not granted"; an answer of another shape throws TypeError, as do
// channel failures (PlatformException, MissingPluginException).
class MethodChannelPermissionsBackend : public PermissionsBackend {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.permissions");

    explicit MethodChannelPermissionsBackend(QString channelName = kChannelName);

    QCoro::Task<PermissionsStatus> checkAll() override;
    QCoro::Task<bool> checkAccessibility() override;
    QCoro::Task<void> requestAccessibility() override;
    QCoro::Task<void> requestScreenRecording() override;

private:
    MethodChannel _channel;
};

} // namespace zib
