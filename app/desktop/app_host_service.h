#pragma once

#include "async/future.h"

#include <QString>
#include <QStringList>

namespace zib {

// The application side of the native shell's app-host channel: pushes the
// session manager's status (connected phones, signaling, paired devices) to
// the menu bar. A call the native side rejects, or one no native handler is
// there to take (a headless host), is dropped quietly; any other error reaches
// the caller. Process-wide singleton; main thread only.
class AppHostService {
public:
    static inline const QString kChannel = QStringLiteral("app.zibdev.app_host");

    static AppHostService& shared();

    Future<void> updateState(int connectedClientCount, bool isConnectedToServer, bool isStreaming,
                             int pairedDeviceCount, const QStringList& pairedDeviceNames,
                             const QString& statusMessage);
};

} // namespace zib
