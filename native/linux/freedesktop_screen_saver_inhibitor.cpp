/*
 * Keeps the session's screen saver off over D-Bus. acquire() tries the known object paths in turn
 * and stores the cookie together with the path that answered, because UnInhibit must reach the
 * same object with the same cookie. The stored path doubles as the held state, so both ways of
 * giving back clear it. release() waits for the answer without blocking and stays held when the
 * service refuses, while releaseNow() blocks and forgets whatever the answer.
 */
#include "native/linux/freedesktop_screen_saver_inhibitor.h"

#include "native/linux/bus_errors.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusMessage>

namespace zib::native {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPaths[] = {QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("/ScreenSaver")};

QDBusMessage screenSaverCall(const QString& path, const QString& method) {
    return QDBusMessage::createMethodCall(kService, path, kInterface, method);
}

int timeoutMs() {
    return static_cast<int>(IdleInhibitor::kCallTimeout.count());
}

// A cookie is one 32-bit unsigned integer, nothing else.
bool isCookieReply(const QDBusMessage& reply) {
    // The signature also guarantees a first argument, which acquire() takes with constFirst().
    return reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("u");
}

} // namespace

FreedesktopScreenSaverInhibitor::FreedesktopScreenSaverInhibitor(QDBusConnection bus, QString applicationName,
                                                                 QString reason)
    : _bus(std::move(bus))
    , _applicationName(std::move(applicationName))
    , _reason(std::move(reason)) {}

QString FreedesktopScreenSaverInhibitor::type() const {
    return QStringLiteral("session screen saver inhibit");
}

QCoro::Task<PowerOutcome> FreedesktopScreenSaverInhibitor::acquire() {
    if (!_bus.isConnected()) {
        co_return PowerOutcome::unavailable(QStringLiteral("no session bus"));
    }
    for (const QString& path : kPaths) {
        QDBusMessage call = screenSaverCall(path, QStringLiteral("Inhibit"));
        call << _applicationName << _reason;
        const QDBusMessage reply = co_await _bus.asyncCall(call, timeoutMs());
        if (isCookieReply(reply)) {
            _cookie = reply.arguments().constFirst().toUInt();
            _path = path;
            co_return PowerOutcome::done();
        }
        // With no service behind the name, the other path could not answer either.
        if (isMissingService(reply)) {
            break;
        }
        // Only a missing object moves on to the next path; other answers end the search as a
        // failure.
        if (!isMissingObject(reply)) {
            co_return PowerOutcome::failed(busErrorCode(reply));
        }
    }
    co_return PowerOutcome::unavailable(QStringLiteral("no screen saver service"));
}

QCoro::Task<PowerOutcome> FreedesktopScreenSaverInhibitor::release() {
    QDBusMessage call = screenSaverCall(_path, QStringLiteral("UnInhibit"));
    call << _cookie;
    const QDBusMessage reply = co_await _bus.asyncCall(call, timeoutMs());
    // A service that went away, or replaced its object, dropped the inhibit.
    if (reply.type() != QDBusMessage::ReplyMessage && !isMissingService(reply) && !isMissingObject(reply)) {
        // The path and cookie stay, so held() remains true and release() can be tried again.
        co_return PowerOutcome::failed(busErrorCode(reply));
    }
    _path.clear();
    _cookie = 0;
    co_return PowerOutcome::done();
}

void FreedesktopScreenSaverInhibitor::releaseNow() {
    QDBusMessage call = screenSaverCall(_path, QStringLiteral("UnInhibit"));
    call << _cookie;
    // The answer is ignored; the timeout limits the wait to 5000 ms.
    _bus.call(call, QDBus::Block, timeoutMs());
    _path.clear();
    _cookie = 0;
}

} // namespace zib::native
