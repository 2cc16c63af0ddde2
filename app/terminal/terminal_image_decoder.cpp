/*
 * Answers requests for decoded PNG images from three places in turn: finished images in the cache,
 * decodes still running, and a new decode on the background worker. The PNG bytes and their
 * sampled hash form the key of both tables. The declared size is checked before work is queued,
 * and the worker checks the decoded pixels against it. On completion the entry leaves the running
 * table and a successful image enters the cache before the waiting futures complete.
 */
#include "app/terminal/terminal_image_decoder.h"

#include "app/terminal/png_header.h"
#include "terminal/terminal_engine.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <cstring>

namespace zib {

namespace {

constexpr std::uint32_t kHashMask = 0x1FFFFFFF;
constexpr qsizetype kSamples = 64;

std::optional<PngSize> declaredSize(const QByteArray& png) {
    return readPngSize({reinterpret_cast<const std::uint8_t*>(png.constData()), static_cast<std::size_t>(png.size())});
}

// Runs on the worker. The reader decodes the header again: an image whose
// pixels do not match the size checked before is refused.
std::optional<terminal::TerminalImage> decodePng(QByteArray png, PngSize size) {
    QBuffer buffer(&png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "PNG");
    QImage image;
    if (!reader.read(&image) || image.width() != int(size.width) || image.height() != int(size.height)) {
        return std::nullopt;
    }
    image.convertTo(QImage::Format_RGBA8888);
    terminal::TerminalImage result;
    // This is a present but empty image, unlike the nullopt of a refusal, so it is remembered as a
    // success.
    if (image.isNull() || image.sizeInBytes() == 0) {
        return result; // no pixel data: 0 x 0
    }
    result.width = image.width();
    result.height = image.height();
    // Rows are packed without gaps: an image 3 pixels wide takes 12 bytes a row, so row 2 starts
    // at byte 24.
    const qsizetype rowBytes = qsizetype(image.width()) * 4;
    result.rgba.resize(rowBytes * image.height());
    for (int y = 0; y < image.height(); ++y) {
        std::memcpy(result.rgba.data() + rowBytes * y, image.constScanLine(y), static_cast<std::size_t>(rowBytes));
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
    // At 127 bytes the step is still 1, giving 127 samples plus the last byte; at 1000 bytes it is
    // 15, giving 67 plus the last.
    const std::uint64_t step = length < kSamples ? 1 : length / kSamples;
    for (std::uint64_t i = 0; i < length; i += step) {
        h = ((h * 31) ^ data[i]) & kHashMask;
    }
    return ((h * 31) ^ data[length - 1]) & kHashMask;
}

terminal::DecodedImage TerminalImageDecoder::decode(const QByteArray& png) {
    const _PngKey key{png, _sampledHash(png)};
    if (const auto hit = _cache.find(key); hit != _cache.end()) {
        // Splicing moves the list node without invalidating the iterators held in _cache.
        _order.splice(_order.end(), _order, hit->second); // now the most recent
        return terminal::DecodedImage::completed(hit->second->second);
    }
    if (const auto running = _decoding.find(key); running != _decoding.end()) {
        return running->second;
    }
    return decodeInBackground(key);
}

terminal::DecodedImage TerminalImageDecoder::decodeInBackground(const _PngKey& key) {
    const auto size = declaredSize(key.bytes);
    // Widened first so that the product cannot wrap: 65536 x 65536 would be 0 in 32 bits.
    if (!size || std::uint64_t(size->width) * size->height > kMaxPixels) {
        return terminal::DecodedImage::completed(std::nullopt);
    }
    Completer<std::optional<terminal::TerminalImage>> done;
    // Recorded before the work is queued, so a repeat joins this future and the completion below
    // has an entry to erase.
    _decoding.emplace(key, done.future());
    const auto decoded =
        _worker->run<std::optional<terminal::TerminalImage>>([png = key.bytes, size = *size] { return decodePng(png, size); });
    decoded.onComplete([this, alive = std::weak_ptr(_alive), key, decoded, done]() mutable {
        const auto image = decoded.hasError() ? std::nullopt : decoded.result();
        // Once the decoder is destroyed its members must not be touched, but the waiters still get
        // their result.
        if (!alive.expired()) {
            _decoding.erase(key);
            if (image) {
                remember(key, *image);
            }
        }
        done.complete(image);
    });
    return done.future();
}

void TerminalImageDecoder::remember(const _PngKey& key, const terminal::TerminalImage& image) {
    const qsizetype size = image.rgba.size() + key.bytes.size();
    // Caching an image larger than the whole budget would evict everything else and still not fit.
    if (size > _budget) {
        return;
    }
    while (!_order.empty() && _cachedBytes + size > _budget) {
        // The sizes and the key are read from the front entry, so it is popped last.
        _cachedBytes -= _order.front().second.rgba.size() + _order.front().first.bytes.size();
        _cache.erase(_order.front().first);
        _order.pop_front();
    }
    _order.emplace_back(key, image);
    _cache.emplace(_order.back().first, std::prev(_order.end()));
    _cachedBytes += size;
}

} // namespace zib
