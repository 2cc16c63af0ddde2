#pragma once

#include "async/serial_worker.h"
#include "terminal/terminal_image.h"

#include <QByteArray>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

namespace zib {

// Decodes the PNG images programs show inline in terminal sessions into 8-bit
// RGBA pixels, keeping recent results in a least-recently-used cache of at most
// 48 MiB (pixels and the PNG bytes that key them), since the same image is
// often sent again. The size a PNG declares is read from its header first and
// an image of more than kMaxPixels is refused without being decoded; the
// others are decoded on a background worker, one at a time, and an image
// already being decoded is not decoded twice. One shared instance is installed
// as the terminal engine's PNG decoder by every session. Main thread only.
class TerminalImageDecoder {
public:
    static constexpr qsizetype kBudget = 50'331'648;
    // 4096 x 4096: 64 MiB of pixels, more than any screen shows.
    static constexpr std::uint64_t kMaxPixels = 4096 * 4096;

    static TerminalImageDecoder& shared();

    explicit TerminalImageDecoder(qsizetype budget = kBudget,
                                  std::shared_ptr<SerialWorker> worker = std::make_shared<SerialWorker>())
        : _budget(budget)
        , _worker(std::move(worker)) {}

    // Registers this decoder with the terminal engine, on the first call only.
    void install();
    bool isInstalled() const { return _installed; }

    // The image, or none when the bytes are not a decodable PNG or declare
    // too many pixels; never fails.
    terminal::DecodedImage decode(const QByteArray& png);

    // A hash of at most 128 sampled bytes, on 29 bits.
    static std::uint32_t _sampledHash(const QByteArray& bytes);

    // Pixel and key bytes of the cached images.
    qsizetype cachedBytes() const { return _cachedBytes; }
    std::size_t cachedImages() const { return _cache.size(); }

private:
    struct _PngKey {
        QByteArray bytes; // shared, not copied
        std::uint32_t hash;
        bool operator==(const _PngKey& other) const {
            return hash == other.hash && bytes.size() == other.bytes.size() && bytes == other.bytes;
        }
    };
    struct KeyHash {
        std::size_t operator()(const _PngKey& key) const { return key.hash; }
    };
    using Entry = std::pair<_PngKey, terminal::TerminalImage>;

    terminal::DecodedImage decodeInBackground(const _PngKey& key);
    void remember(const _PngKey& key, const terminal::TerminalImage& image);

    qsizetype _budget;
    std::list<Entry> _order; // oldest first
    std::unordered_map<_PngKey, std::list<Entry>::iterator, KeyHash> _cache;
    std::unordered_map<_PngKey, terminal::DecodedImage, KeyHash> _decoding;
    qsizetype _cachedBytes = 0;
    bool _installed = false;
    std::shared_ptr<SerialWorker> _worker;
    std::shared_ptr<int> _alive = std::make_shared<int>(0); // worker results after destruction find it gone
};

} // namespace zib
