#include "app/terminal/terminal_image_decoder.h"

#include "terminal/terminal_engine.h"

#include <QImage>
#include <cstring>

namespace zib {

namespace {

constexpr std::uint32_t kHashMask = 0x1FFFFFFF;
constexpr qsizetype kSamples = 64;

std::optional<terminal::TerminalImage> decodePng(const QByteArray& png) {
    QImage image;
    if (!image.loadFromData(png, "PNG")) {
        return std::nullopt;
    }
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    terminal::TerminalImage result;
    if (rgba.isNull() || rgba.sizeInBytes() == 0) {
        return result; // no pixel data: 0 x 0
    }
    result.width = rgba.width();
    result.height = rgba.height();
    const qsizetype rowBytes = qsizetype(rgba.width()) * 4;
    result.rgba.resize(rowBytes * rgba.height());
    for (int y = 0; y < rgba.height(); ++y) {
        std::memcpy(result.rgba.data() + rowBytes * y, rgba.constScanLine(y),
                    static_cast<std::size_t>(rowBytes));
    }
    return result;
}

} // namespace

TerminalImageDecoder& TerminalImageDecoder::shared() {
    static TerminalImageDecoder instance;
    return instance;
}

void TerminalImageDecoder::install() {
    if (std::exchange(_installed, true)) {
        return;
    }
    terminal::TerminalEngine::setPngDecoder([this](const QByteArray& png) { return decode(png); });
}

std::uint32_t TerminalImageDecoder::_sampledHash(const QByteArray& bytes) {
    const auto length = static_cast<std::uint64_t>(bytes.size());
    std::uint32_t h = static_cast<std::uint32_t>(length) & kHashMask;
    if (length == 0) {
        return h;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const std::uint64_t step = length < kSamples ? 1 : length / kSamples;
    for (std::uint64_t i = 0; i < length; i += step) {
        h = ((h * 31) ^ data[i]) & kHashMask;
    }
    return ((h * 31) ^ data[length - 1]) & kHashMask;
}

std::optional<terminal::TerminalImage> TerminalImageDecoder::decode(const QByteArray& png) {
    _PngKey key{png, _sampledHash(png)};
    if (const auto hit = _cache.find(key); hit != _cache.end()) {
        _order.splice(_order.end(), _order, hit->second); // now the most recent
        return hit->second->second;
    }
    auto image = decodePng(png);
    if (!image) {
        return std::nullopt;
    }
    const qsizetype size = image->rgba.size();
    if (size > _budget) {
        return image;
    }
    while (!_order.empty() && _cachedBytes + size > _budget) {
        _cachedBytes -= _order.front().second.rgba.size();
        _cache.erase(_order.front().first);
        _order.pop_front();
    }
    _order.emplace_back(std::move(key), *image);
    _cache.emplace(_order.back().first, std::prev(_order.end()));
    _cachedBytes += size;
    return image;
}

} // namespace zib
