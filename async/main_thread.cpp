/*
 * Identifies and reaches the main thread through the application object's thread affinity and
 * event queue.
 */
#include "async/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace zib {

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    // Without an application object, every thread gets false.
    return app != nullptr && QThread::currentThread() == app->thread();
}

void postToMainThread(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

} // namespace zib
