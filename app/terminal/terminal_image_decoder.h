#pragma once

#include "terminal/terminal_image.h"

#include <QByteArray>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

namespace zib {

// Decodes the PNG images programs show inline in terminal sessions into 8-bit
// RGBA pixels, keeping recent results in a least-recently-used cache of at most
// 48 MiB of pixels, since the same image is often sent again. One shared
// instance is installed as the terminal engine's PNG decoder by every session.
class TerminalImageDecoder {
public:
    static constexpr qsizetype kBudget = 50'331'648;

    static TerminalImageDecoder& shared();

    explicit TerminalImageDecoder(qsizetype budget = kBudget)
        : _budget(budget) {}

    // Registers this decoder with the terminal engine, on the first call only.
    void install();
    bool isInstalled() const { return _installed; }

    std::optional<terminal::TerminalImage> decode(const QByteArray& png);

    // A hash of at most 128 sampled bytes, on 29 bits.
    static std::uint32_t _sampledHash(const QByteArray& bytes);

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

    qsizetype _budget;
    std::list<Entry> _order; // oldest first
    std::unordered_map<_PngKey, std::list<Entry>::iterator, KeyHash> _cache;
    qsizetype _cachedBytes = 0;
    bool _installed = false;
};

} // namespace zib
