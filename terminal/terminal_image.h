#pragma once

#include <QByteArray>
#include <functional>
#include <optional>

namespace zib::terminal {

// A decoded inline image: 8-bit RGBA pixels, row by row from the top.
struct TerminalImage {
    int width = 0;
    int height = 0;
    QByteArray rgba; // width * height * 4 bytes

    bool operator==(const TerminalImage&) const = default;
};

// Turns PNG bytes into an image, or none when they are not a decodable PNG.
using PngDecoder = std::function<std::optional<TerminalImage>(const QByteArray& png)>;

} // namespace zib::terminal
