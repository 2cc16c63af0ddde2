#pragma once

#include "bench/webrtc/channel_figures.h"

namespace zibbench {

// The figures through our layer: the host's client session as the offerer
// (chunked "data", framed "terminal", queued "input") and an answering peer
// connection of our layer, both on the main thread as in the host.
ChannelFigures measureOurLayer();

} // namespace zibbench
