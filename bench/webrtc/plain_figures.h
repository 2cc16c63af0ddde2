#pragma once

#include "bench/webrtc/channel_figures.h"

namespace zibbench {

// The same figures for two plain webrtcbin peers without our layer.
ChannelFigures measurePlainWebrtcbin();

// The one-way times, in ms, of count small messages on a plain "input"
// channel (half of each round trip of a message and its echo): the network's
// floor for one phone message. Initialises GStreamer when needed.
std::vector<double> measurePlainInputOneWayMs(int count);

} // namespace zibbench
