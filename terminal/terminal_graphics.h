#pragma once

#include "terminal/terminal_image.h"

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zib::terminal {

// The inline-image commands a terminal engine receives (ESC _ G ... ESC \):
// PNG data (f=100) sent directly in the command (t=d), possibly over several
// commands (m=1), is handed to the process-wide PNG decoder, kept by image id
// once decoded, and placed at the cursor for a transmit-and-display command
// (a=T) or a put (a=p). Queries (a=q) and transmissions with an id are
// answered as the protocol asks, through the reply callback, when the decoder
// has answered. Other formats and media (files, shared memory) are refused.
//
// Program output is hostile: the images waiting for the decoder, and the
// decoded pixels kept by this terminal and by all terminals of the process,
// are bounded; what does not fit is refused with an error reply. Owned by one
// terminal engine; main thread only.
class TerminalGraphics {
public:
    using Reply = std::function<void(const QByteArray&)>;

    struct StoredImage {
        std::uint32_t id;
        TerminalImage image;
    };
    struct Placement {
        std::uint32_t imageId;
        int row;
        int column;
    };

    static constexpr std::size_t kMaxImages = 64;
    static constexpr std::size_t kMaxPlacements = 256;
    // Base64 text of one image, over all its commands.
    static constexpr qsizetype kMaxTransmissionBytes = 64 << 20;
    // Decoded pixels kept by one terminal (one image of the decoder's largest
    // size, 4096 x 4096, or many smaller ones) and by all terminals together.
    static constexpr qsizetype kMaxImageBytes = 64 << 20;
    static constexpr qsizetype kMaxHostImageBytes = 256 << 20;
    // Images handed to the decoder and not answered yet, and their PNG bytes.
    static constexpr std::size_t kMaxDecodes = 16;
    static constexpr qsizetype kMaxDecodeBytes = 64 << 20;

    explicit TerminalGraphics(Reply reply);
    ~TerminalGraphics();
    TerminalGraphics(const TerminalGraphics&) = delete;
    TerminalGraphics& operator=(const TerminalGraphics&) = delete;

    // Handles one command's payload (without ESC _ and ESC \) with the cursor
    // at (row, column).
    void handle(const QByteArray& payload, int row, int column);

    const std::vector<StoredImage>& images() const { return _images; }
    const std::vector<Placement>& placements() const { return _placements; }
    qsizetype imageBytes() const { return _imageBytes; }
    std::size_t decodesInFlight() const { return _decodes.size(); }
    // Decoded pixels kept by every terminal of the process.
    static qsizetype hostImageBytes();
    // Forgets every image and placement; decodes still running are ignored
    // when they end.
    void clear();

private:
    struct Transmission {
        char action = 't';
        int format = 32;
        char medium = 'd';
        std::uint32_t id = 0;
        int quiet = 0;
        QByteArray data;
        bool overflow = false;
    };
    struct Decode {
        char action;
        std::uint32_t id;
        int quiet;
        qsizetype pngBytes;
        bool superseded = false; // a later transmission for the id, or a reset
        std::optional<DecodedImage> image; // the decoder's answer, once asked
    };

    void complete(const Transmission& transmission, int row, int column);
    void decode(const Transmission& transmission, const QByteArray& png, int row, int column);
    // The decode of ticket has answered.
    void finish(std::uint64_t ticket);
    bool store(std::uint32_t id, TerminalImage image);
    bool fits(qsizetype bytes) const;
    void eraseImage(std::vector<StoredImage>::iterator image);
    bool isKnown(std::uint32_t id) const;
    void place(std::uint32_t id, int row, int column);
    void reply(std::uint32_t id, int quiet, bool ok, const QByteArray& message) const;

    Reply _reply;
    std::optional<Transmission> _pending;
    std::vector<StoredImage> _images;
    std::vector<Placement> _placements;
    qsizetype _imageBytes = 0;
    std::map<std::uint64_t, Decode> _decodes; // by ticket, oldest first
    qsizetype _decodeBytes = 0;
    std::uint64_t _nextTicket = 0;
    std::shared_ptr<int> _alive = std::make_shared<int>(0); // decoder answers after destruction find it gone
};

} // namespace zib::terminal
