#pragma once

#include "channels/channel_value.h"

#include <cstdint>

// The arguments of the input injection plug-in's calls, as the phone sends
// them: a point in normalised coordinates, with a button or wheel deltas,
// and a key's keysym. Used by the plug-in's tests against a recording
// desktop (input_injection_test.cpp) and on an X server
// (x11_input_injection_test.cpp).
namespace zibtest::injection {

inline zib::ChannelValue at(double x, double y) {
    return {{"x", x}, {"y", y}};
}

inline zib::ChannelValue at(double x, double y, std::int64_t button) {
    zib::ChannelValue arguments = at(x, y);
    arguments["button"] = button;
    return arguments;
}

inline zib::ChannelValue scrollAt(double x, double y, double deltaX, double deltaY) {
    zib::ChannelValue arguments = at(x, y);
    arguments["deltaX"] = deltaX;
    arguments["deltaY"] = deltaY;
    return arguments;
}

inline zib::ChannelValue key(std::int64_t keysym) {
    return {{"keyCode", keysym}};
}

} // namespace zibtest::injection
