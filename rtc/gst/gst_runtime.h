#pragma once

// GStreamer is initialised once per process, on first use of the layer.
namespace zib::rtc::gst {

void ensureInitialized();

} // namespace zib::rtc::gst
