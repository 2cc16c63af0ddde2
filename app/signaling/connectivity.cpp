/*
 * Turns connection kinds into log text; the list form takes each name from the single-kind form
 * and joins them.
 */
#include "app/signaling/connectivity.h"

#include <QStringList>

namespace zib {

QString connectionKindName(ConnectionKind kind) {
    switch (kind) {
    case ConnectionKind::wifi:
        return QStringLiteral("wifi");
    case ConnectionKind::ethernet:
        return QStringLiteral("ethernet");
    case ConnectionKind::mobile:
        return QStringLiteral("mobile");
    case ConnectionKind::vpn:
        return QStringLiteral("vpn");
    case ConnectionKind::bluetooth:
        return QStringLiteral("bluetooth");
    case ConnectionKind::other:
        return QStringLiteral("other");
    case ConnectionKind::none:
        // Leaves the switch to share the final return, which also catches a value outside the
        // enum.
        break;
    }
    return QStringLiteral("none");
}

QString describeConnectionKinds(const std::vector<ConnectionKind>& kinds) {
    QStringList names;
    for (const auto kind : kinds) {
        names << connectionKindName(kind);
    }
    // An empty list gives "[]", since join puts separators only between names.
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace zib
