/*
 * Themes the application, then places a new root screen in the container's layout, creating one
 * without margins if there is none.
 */
#include "app/ui/zib_host_app.h"

#include "app/ui/app_icon.h"
#include "app/ui/app_theme.h"

#include <QApplication>
#include <QLayout>
#include <QVBoxLayout>

namespace zib {

ZIBHostApp::ZIBHostApp(RemoteSessionManager& manager, QWidget& container) {
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        AppTheme::applyDark(*application);
        QApplication::setWindowIcon(appIcon());
    }
    QLayout* layout = container.layout();
    if (!layout) {
        layout = new QVBoxLayout(&container);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    _root = new AppRoot(productionEnvironment(manager), &container);
    layout->addWidget(_root);
}

ZIBHostApp::~ZIBHostApp() {
    // The container may already have deleted its child; the QPointer is then null and the delete
    // does nothing.
    delete _root;
}

} // namespace zib
