#include "app/ui/app_icon.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

namespace zib {

namespace {
// Built into the library from the icon's SVG source (see app/CMakeLists.txt).
const QString kPicture = QStringLiteral(":/assets/app_icon.png");
} // namespace

QPixmap appIconPixmap(int size) {
    const qreal ratio =
        qGuiApp && qGuiApp->primaryScreen() ? qGuiApp->primaryScreen()->devicePixelRatio() : 1.0;
    const int pixels = qRound(size * ratio);
    QPixmap pixmap = QPixmap::fromImage(
        QImage(kPicture).scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon appIcon() {
    return QIcon(kPicture);
}

} // namespace zib
