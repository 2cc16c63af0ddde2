#pragma once

#include "native/linux/capture_frame.h"

#include <gst/video/video.h>

// Converts 32-bit BGRx pictures (the X server's images at depth 24) to I420
// frames in the BT.601 matrix that VP8 and H.264 receivers assume. One per
// picture size; used on one thread at a time.
namespace zib::native {

class I420Converter {
public:
    I420Converter(int width, int height); // throws std::runtime_error
    ~I420Converter();
    I420Converter(const I420Converter&) = delete;
    I420Converter& operator=(const I420Converter&) = delete;

    // bgrx: width x height pixels, stride bytes per row.
    std::shared_ptr<I420Frame> convert(const std::uint8_t* bgrx, int stride);

    // The caps of the frames convert() produces (without a frame rate).
    GstCaps* outputCaps() const; // transfer full

private:
    GstVideoInfo _input;
    GstVideoInfo _output;
    GstVideoConverter* _converter = nullptr;
};

} // namespace zib::native
