/*
 * Finds out which mouse tracking and encoding a terminal has in effect by feeding made-up events
 * to a scratch encoder that copied its settings, then reading what comes out. The tracking probe
 * forces the encoding and the encoding probe forces the tracking, so each measures one setting
 * alone. The results are stored together with the mode flags that are set and the caller's offset.
 */
#include "terminal/mouse_state.h"

#include "terminal/terminal_engine.h"
#include "terminal/terminal_mouse_encoder.h"

#include <vector>

namespace zib::terminal {

namespace {

// A 4,096 x 2,048 pixel screen of 10 x 20 pixel cells.
constexpr TerminalMouseEncoder::Geometry kProbeGeometry{4096, 2048, 10, 20, 0};
// Cell column 4, row 3.
constexpr int kProbeX = 35;
// 35 / 10 = 3 and 47 / 20 = 2, counted from 1 in reports: column 4, row 3.
constexpr int kProbeY = 47;
// Cell column 301, row 2: beyond what a classic report can express.
constexpr int kWideX = 3005;
constexpr int kWideY = 37;
constexpr int kTrackPressRelease = 1000;
constexpr int kEncodeSgr = 1006;

int probeTracking(TerminalMouseEncoder& encoder, const TerminalEngine& terminal) {
    encoder.copySettings(terminal);
    encoder.setEncodingMode(kEncodeSgr); // every reported event yields text
    struct Probe {
        bool buttonsPressed;
        TerminalMouseEvent event;
        int tracking;
    };
    // Ordered from the widest tracking to the narrowest, since the first event that yields text
    // decides. A press comes last because the wider modes report it too.
    const Probe probes[] = {
        {false, {MouseEventType::motion, MouseButton::none, kProbeX, kProbeY}, 1003},
        {true, {MouseEventType::motion, MouseButton::left, kProbeX, kProbeY}, 1002},
        {false, {MouseEventType::release, MouseButton::left, kProbeX, kProbeY}, 1000},
        {false, {MouseEventType::press, MouseButton::left, kProbeX, kProbeY}, 9},
    };
    for (const Probe& probe : probes) {
        encoder.setButtonsPressed(probe.buttonsPressed);
        if (!encoder.encode(probe.event).empty()) {
            return probe.tracking;
        }
    }
    return 0;
}

int probeEncoding(TerminalMouseEncoder& encoder, const TerminalEngine& terminal) {
    // Copying again replaces the SGR encoding that probeTracking forced; without it every terminal
    // would look like 1006.
    encoder.copySettings(terminal);
    encoder.setTrackingMode(kTrackPressRelease);
    encoder.setButtonsPressed(false);
    const std::string wide = encoder.encode({MouseEventType::press, MouseButton::left, kWideX, kWideY});
    if (wide == "\x1b[M \xC5\x8D\"") { // column 301 as U+014D
        return 1005;
    }
    if (wide == "\x1b[<0;301;2M") {
        return 1006;
    }
    if (wide == "\x1b[32;301;2M") {
        return 1015;
    }
    // Same shape as 1006 but in pixels, which is why the probe's pixel and cell positions must
    // differ.
    if (wide == "\x1b[<0;3005;37M") {
        return 1016;
    }
    // A classic report adds 32 to each coordinate, and 32 + 301 = 333 does not fit a byte. The
    // near cell confirms it: 32 + 4 is '$', 32 + 3 is '#'.
    if (wide.empty() &&
        encoder.encode({MouseEventType::press, MouseButton::left, kProbeX, kProbeY}) == "\x1b[M $#") {
        return 0;
    }
    throw TerminalMouseProbeError("Unrecognized native terminal mouse encoding");
}

} // namespace

protocol::TerminalMouseState captureTerminalMouseState(const TerminalEngine& terminal, std::int64_t offset) {
    // Several modes can be set at once, so the flags are kept beside the probed result.
    std::vector<int> enabled;
    for (const int mode : protocol::kTerminalMouseModes) {
        if (terminal.isPrivateModeSet(mode)) {
            enabled.push_back(mode);
        }
    }
    TerminalMouseEncoder encoder; // the probe: released on every path
    encoder.setTrackLastCell(false);
    encoder.setGeometry(kProbeGeometry);
    const int tracking = probeTracking(encoder, terminal);
    const int encoding = probeEncoding(encoder, terminal);
    return protocol::TerminalMouseState(enabled, encoding, offset, tracking);
}

} // namespace zib::terminal
