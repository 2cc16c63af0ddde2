#pragma once

#include "bench/webrtc/channel_figures.h"

namespace zibbench {

// The same figures for two plain webrtcbin peers without our layer.
ChannelFigures measurePlainWebrtcbin();

// count round trips of a small message and its echo on a plain "input"
// channel (the network's floor for one phone message).
std::vector<std::chrono::nanoseconds> measurePlainInputRoundTrips(int count);

} // namespace zibbench
