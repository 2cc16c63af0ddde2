#pragma once

#include "async/future.h"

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

using DecodedImage = Future<std::optional<TerminalImage>>;

// Turns PNG bytes into an image, or none when they are not a decodable PNG or
// the image is refused. The result may be computed on another thread; the
// future completes on the main thread.
using PngDecoder = std::function<DecodedImage(const QByteArray& png)>;

} // namespace zib::terminal
