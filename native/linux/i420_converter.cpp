/*
 * Wraps GStreamer's video converter for one picture size. The constructor fixes both formats and
 * builds the converter once, and convert() then runs it per picture, reading the caller's pixels
 * in place and writing into a newly allocated buffer.
 */
#include "native/linux/i420_converter.h"

#include <stdexcept>

namespace zib::native {

I420Converter::I420Converter(int width, int height) {
    gst_video_info_set_format(&_input, GST_VIDEO_FORMAT_BGRx, width, height);
    gst_video_info_set_format(&_output, GST_VIDEO_FORMAT_I420, width, height);
    // GStreamer's default matrix depends on the picture size, so it is set explicitly, and before
    // the converter is built from these infos.
    if (!gst_video_colorimetry_from_string(&_output.colorimetry, GST_VIDEO_COLORIMETRY_BT601)) {
        throw std::runtime_error("BT.601 colorimetry unknown");
    }
    _converter = gst_video_converter_new(&_input, &_output, nullptr);
    if (!_converter) {
        throw std::runtime_error("No BGRx to I420 converter for " + std::to_string(width) + "x" +
                                 std::to_string(height));
    }
}

I420Converter::~I420Converter() {
    gst_video_converter_free(_converter);
}

std::shared_ptr<I420Frame> I420Converter::convert(const std::uint8_t* bgrx, int stride) {
    const gsize inputSize = static_cast<gsize>(stride) * GST_VIDEO_INFO_HEIGHT(&_input);
    // Nothing is copied and no free function is given: the caller keeps the pixels and must leave
    // them valid until convert() returns.
    GstBuffer* input = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(bgrx),
                                                   inputSize, 0, inputSize, nullptr, nullptr);
    // The row stride can differ per call, so it goes into a copy and _input stays as built.
    GstVideoInfo inputInfo = _input;
    GST_VIDEO_INFO_PLANE_STRIDE(&inputInfo, 0) = stride;
    GstBuffer* output = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&_output), nullptr);
    GstVideoFrame in;
    GstVideoFrame out;
    const bool mapped = gst_video_frame_map(&in, &inputInfo, input, GST_MAP_READ);
    if (mapped && gst_video_frame_map(&out, &_output, output, GST_MAP_WRITE)) {
        gst_video_converter_frame(_converter, &in, &out);
        gst_video_frame_unmap(&out);
    }
    if (mapped) {
        gst_video_frame_unmap(&in);
    }
    gst_buffer_unref(input);
    return std::make_shared<I420Frame>(output, GST_VIDEO_INFO_WIDTH(&_output),
                                       GST_VIDEO_INFO_HEIGHT(&_output));
}

GstCaps* I420Converter::outputCaps() const {
    return gst_video_info_to_caps(&_output);
}

} // namespace zib::native
