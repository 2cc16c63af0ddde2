#pragma once

#include "terminal/terminal_image.h"

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <vector>

namespace zib::terminal {

// The inline-image commands a terminal engine receives (ESC _ G ... ESC \):
// PNG data (f=100) sent directly in the command (t=d), possibly over several
// commands (m=1), is decoded with the process-wide PNG decoder, kept by image
// id, and placed at the cursor for a transmit-and-display command (a=T) or a
// put (a=p). Queries (a=q) and transmissions with an id are answered as the
// protocol asks. Other formats and media (files, shared memory) are refused.
// Owned by one terminal engine; main thread only.
class TerminalGraphics {
public:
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

    // Handles one command's payload (without ESC _ and ESC \) with the cursor
    // at (row, column); returns the reply to send to the program, if any.
    QByteArray handle(const QByteArray& payload, int row, int column);

    const std::vector<StoredImage>& images() const { return _images; }
    const std::vector<Placement>& placements() const { return _placements; }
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

    QByteArray complete(Transmission& transmission, int row, int column);
    void store(std::uint32_t id, TerminalImage image);
    void place(std::uint32_t id, int row, int column);

    std::optional<Transmission> _pending;
    std::vector<StoredImage> _images;
    std::vector<Placement> _placements;
};

} // namespace zib::terminal
