#pragma once

#include <QDBusMessage>
#include <QString>

// How the idle inhibitors read a D-Bus error answer: whether it says the
// service (or its object) is not there, and the code to log.
namespace zib::native {

// The service has no owner on the bus or cannot be started.
inline bool isMissingService(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The service is there but offers no such object, interface or method.
inline bool isMissingObject(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
}

// The error's name; "unexpected reply" for an answer of the wrong shape.
inline QString busErrorCode(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorName()
                                                      : QStringLiteral("unexpected reply");
}

} // namespace zib::native
