#pragma once

#include "app/ui/app_root.h"

#include <QPointer>

namespace zib {

class RemoteSessionManager;

// The application's user interface, started once the session manager has
// initialised: the dark theme on the whole application and the root screen
// in the main window's content area. The root lives as long as this object.
class ZIBHostApp {
public:
    static inline const QString kTitle = QStringLiteral("ZIB Host");

    ZIBHostApp(RemoteSessionManager& manager, QWidget& container);
    ~ZIBHostApp();
    ZIBHostApp(const ZIBHostApp&) = delete;
    ZIBHostApp& operator=(const ZIBHostApp&) = delete;

    AppRoot& root() { return *_root; }

private:
    QPointer<AppRoot> _root; // a child of the container
};

} // namespace zib
