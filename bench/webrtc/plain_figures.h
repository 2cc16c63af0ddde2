#pragma once

#include "bench/webrtc/channel_figures.h"

namespace zibbench {

// The same figures for two plain webrtcbin peers without our layer.
ChannelFigures measurePlainWebrtcbin();

} // namespace zibbench
