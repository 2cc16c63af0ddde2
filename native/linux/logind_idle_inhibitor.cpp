/*
 * Takes and drops an idle lock by calling logind over D-Bus. acquire() sends one Inhibit call and
 * keeps the descriptor from the reply in _lock, the member held() looks at; release() and
 * releaseNow() empty it again. The outcome tells a missing bus or service (unavailable) from a
 * call that got no usable answer (failed).
 */
#include "native/linux/logind_idle_inhibitor.h"

#include "native/linux/bus_errors.h"
#include "native/linux/logind_names.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusMessage>

namespace zib::native {

namespace {

const QString kWhat = QStringLiteral("idle");
const QString kMode = QStringLiteral("block");

} // namespace

LogindIdleInhibitor::LogindIdleInhibitor(QDBusConnection bus, QString who, QString why)
    : _bus(std::move(bus))
    , _who(std::move(who))
    , _why(std::move(why)) {}

QString LogindIdleInhibitor::type() const {
    return QStringLiteral("logind idle inhibitor");
}

QCoro::Task<PowerOutcome> LogindIdleInhibitor::acquire() {
    if (!_bus.isConnected()) {
        co_return PowerOutcome::unavailable(QStringLiteral("no system bus"));
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kLogindService), QString::fromLatin1(kLogindPath),
                                       QString::fromLatin1(kLogindManager), QStringLiteral("Inhibit"));
    call << kWhat << _who << _why << kMode;
    // The coroutine is suspended here until the reply or the timeout and writes _lock afterwards,
    // so this object has to outlive the wait.
    const QDBusMessage reply = co_await _bus.asyncCall(call, static_cast<int>(kCallTimeout.count()));
    if (isMissingService(reply)) {
        co_return PowerOutcome::unavailable(QStringLiteral("no logind"));
    }
    // The lock is one file descriptor, nothing else.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("h")) {
        co_return PowerOutcome::failed(busErrorCode(reply));
    }
    // The signature check above guarantees exactly one argument, so constFirst() never meets an
    // empty list.
    _lock = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    co_return _lock.isValid() ? PowerOutcome::done()
                              : PowerOutcome::failed(QStringLiteral("no file descriptor"));
}

QCoro::Task<PowerOutcome> LogindIdleInhibitor::release() {
    releaseNow();
    co_return PowerOutcome::done();
}

void LogindIdleInhibitor::releaseNow() {
    _lock = QDBusUnixFileDescriptor(); // closes our copy, which ends the lock
}

} // namespace zib::native
