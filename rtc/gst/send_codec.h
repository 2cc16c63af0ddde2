#pragma once

#include "rtc/rtc_types.h"

#include <gst/gst.h>

// The codecs the layer can send, one row each: the capability it announces,
// the encoder and payloader elements, how the encoder is tuned for real-time
// screen content and how its bitrate is set. Read by createSendBranch and
// sendCapabilities.
namespace zib::rtc::gst {

struct SendCodec {
    RtpCodecCapability capability;
    std::string kind; // "video" or "audio"
    const char* encoder;
    const char* payloader;
    const char* encodedCaps; // constraint between encoder and payloader, or nullptr
    int defaultBitrate;      // bit/s, until an encoding sets maxBitrate
    void (*configureEncoder)(GstElement* encoder);
    void (*setBitrate)(GstElement* encoder, int bitsPerSecond);
    void (*configurePayloader)(GstElement* payloader);

    // True when the encoder and payloader are installed.
    bool available() const;
};

// The row for codec's MIME type (compared without case), or nullptr.
const SendCodec* findSendCodec(const RtpCodecCapability& codec);

} // namespace zib::rtc::gst
