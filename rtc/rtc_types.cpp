/*
 * Maps the four state enums to fixed words through overloads, so the argument's enum type picks
 * the table. The functions share no state and don't depend on each other.
 */
#include "rtc/rtc_types.h"

namespace zib::rtc {

std::string toString(PeerConnectionState state) {
    switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; without it the
    // function would run off its end. The switch has no default, so compiler switch warnings can
    // point out a new enumerator that lacks a name.
    return "unknown";
}

std::string toString(IceConnectionState state) {
    switch (state) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Closed: return "closed";
    }
    return "unknown";
}

std::string toString(IceGatheringState state) {
    switch (state) {
    case IceGatheringState::New: return "new";
    case IceGatheringState::Gathering: return "gathering";
    // "complete" here, but "completed" for the ICE connection: text comparisons must not mix the
    // two.
    case IceGatheringState::Complete: return "complete";
    }
    return "unknown";
}

std::string toString(DataChannelState state) {
    switch (state) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
    }
    return "unknown";
}

} // namespace zib::rtc
