#pragma once

#include <string>

namespace zib::terminal {

class TerminalEngine;

enum class MouseEventType { press, release, motion };
enum class MouseButton { none, left, middle, right, wheelUp, wheelDown };

// A mouse event at a pixel position of the terminal's screen.
struct TerminalMouseEvent {
    MouseEventType type = MouseEventType::press;
    MouseButton button = MouseButton::left;
    int x = 0;
    int y = 0;
    int modifiers = 0; // report bits: 4 Shift, 8 Alt, 16 Control
};

// Encodes mouse events as the reports a program asked for with its private
// modes: which events are reported (tracking 0, 9, 1000, 1002, 1003) and how
// (encoding 0 classic, 1005 UTF-8, 1006 SGR, 1015 URXVT, 1016 SGR pixels).
// Used by views to send the mouse to the program, and by the mouse-state
// capture, which probes a private encoder.
class TerminalMouseEncoder {
public:
    struct Geometry {
        int screenWidth = 800; // pixels
        int screenHeight = 480;
        int cellWidth = 10;
        int cellHeight = 20;
        int padding = 0;
    };

    // Takes the tracking and encoding the program set on this engine.
    void copySettings(const TerminalEngine& engine);
    void setTrackingMode(int mode) { _tracking = mode; }
    void setEncodingMode(int mode) { _encoding = mode; }
    int trackingMode() const { return _tracking; }
    int encodingMode() const { return _encoding; }
    void setGeometry(const Geometry& geometry) { _geometry = geometry; }
    // When on, motion inside the cell of the last reported motion is not reported again.
    void setTrackLastCell(bool on) { _trackLastCell = on; }
    // Whether some button is held down; motion reports in mode 1002 need one.
    void setButtonsPressed(bool pressed) { _buttonsPressed = pressed; }

    // The report for the event, empty when the event is not reported or the
    // encoding cannot express its position.
    std::string encode(const TerminalMouseEvent& event);

private:
    bool reports(const TerminalMouseEvent& event) const;

    int _tracking = 0;
    int _encoding = 0;
    Geometry _geometry;
    bool _trackLastCell = true;
    bool _buttonsPressed = false;
    int _lastColumn = -1;
    int _lastRow = -1;
};

} // namespace zib::terminal
