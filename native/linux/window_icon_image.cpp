/*
 * Converts raw icon pixels into a PNG of fixed size and a digest of its bytes, giving no image
 * when the input is too short or encoding fails.
 */
#include "native/linux/window_icon_image.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>

namespace zib::native {

std::optional<WindowIconImage> WindowIconImage::render(const IconPixels& icon) {
    // Both factors are widened before multiplying, so that a large width and height do not
    // overflow int. Surplus pixels are accepted.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.argb.size() < static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height)) {
        return std::nullopt;
    }
    // The pixels stay owned by icon; the scaled copy is the picture's own.
    const QImage source(reinterpret_cast<const uchar*>(icon.argb.data()), icon.width, icon.height,
                        icon.width * static_cast<int>(sizeof(std::uint32_t)), QImage::Format_ARGB32);
    // The aspect ratio is not kept: a 64 × 32 icon is squeezed into the square.
    const QImage scaled = source.scaled(kSide, kSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!scaled.save(&buffer, "PNG")) {
        return std::nullopt;
    }
    // The digest must be taken before png is moved into the result.
    const QByteArray digest = QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex();
    return WindowIconImage(std::move(png), digest.toStdString());
}

WindowIconImage::WindowIconImage(QByteArray png, std::string hash)
    : _png(std::move(png))
    , _hash(std::move(hash)) {}

} // namespace zib::native
