/*
 * Holds the buffer reference taken over at construction; as copying is deleted, it is dropped
 * exactly once.
 */
#include "native/linux/capture_frame.h"

namespace zib::native {

I420Frame::I420Frame(GstBuffer* buffer, int width, int height)
    : _buffer(buffer)
    , _width(width)
    , _height(height) {}

I420Frame::~I420Frame() {
    gst_buffer_unref(_buffer);
}

} // namespace zib::native
