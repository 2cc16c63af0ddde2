/*
 * Turns a mouse event into the escape sequence for the current tracking and encoding modes, or
 * into an empty string. encode() first asks reports() whether the tracking mode wants the event,
 * then converts pixels to a one-based cell, builds the button code and formats it. Reported motion
 * leaves its cell behind, so calls depend on the motion before them.
 */
#include "terminal/terminal_mouse_encoder.h"

#include "terminal/terminal_engine.h"

#include <algorithm>

namespace zib::terminal {

namespace {

constexpr int kTrackPress = 9;
constexpr int kTrackPressRelease = 1000;
constexpr int kTrackButtonMotion = 1002;
constexpr int kTrackAnyMotion = 1003;
constexpr int kEncodeUtf8 = 1005;
constexpr int kEncodeSgr = 1006;
constexpr int kEncodeUrxvt = 1015;
constexpr int kEncodeSgrPixels = 1016;

constexpr int kReportOffset = 32;     // classic, UTF-8 and URXVT reports add it to every value
constexpr int kClassicMaxValue = 255; // one byte
constexpr int kUtf8MaxValue = 2047;   // two UTF-8 bytes at most
constexpr int kNoButtonCode = 3;
constexpr int kMotionFlag = 32;

int buttonCode(MouseButton button) {
    switch (button) {
    case MouseButton::left:
        return 0;
    case MouseButton::middle:
        return 1;
    case MouseButton::right:
        return 2;
    case MouseButton::wheelUp:
        return 64;
    case MouseButton::wheelDown:
        return 65;
    case MouseButton::none:
        break;
    }
    return kNoButtonCode;
}

// Two bytes are enough because encode() refuses values above 2047. For example, 300 becomes 0xC4
// 0xAC.
void appendUtf8(std::string& out, int value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

} // namespace

void TerminalMouseEncoder::copySettings(const TerminalEngine& engine) {
    // This is a snapshot: modes the program changes later take effect only after another call.
    _tracking = engine.mouseTrackingMode();
    _encoding = engine.mouseEncodingMode();
}

bool TerminalMouseEncoder::reports(const TerminalMouseEvent& event) const {
    switch (event.type) {
    case MouseEventType::press:
        return _tracking != 0;
    case MouseEventType::release:
        return _tracking == kTrackPressRelease || _tracking == kTrackButtonMotion ||
               _tracking == kTrackAnyMotion;
    case MouseEventType::motion:
        return _tracking == kTrackAnyMotion || (_tracking == kTrackButtonMotion && _buttonsPressed);
    }
    return false;
}

std::string TerminalMouseEncoder::encode(const TerminalMouseEvent& event) {
    if (!reports(event)) {
        return {};
    }
    const Geometry& g = _geometry;
    // The cell sizes are divisors and must not be 0. The default geometry gives 80 columns and 24
    // rows, so x = 25 is column 3, and x = 805 is clamped to column 80. At least one cell keeps
    // the clamp bounds in order.
    const int columns = std::max(1, (g.screenWidth - 2 * g.padding) / g.cellWidth);
    const int rows = std::max(1, (g.screenHeight - 2 * g.padding) / g.cellHeight);
    const int column = std::clamp((event.x - g.padding) / g.cellWidth, 0, columns - 1) + 1;
    const int row = std::clamp((event.y - g.padding) / g.cellHeight, 0, rows - 1) + 1;
    if (event.type == MouseEventType::motion) {
        if (_trackLastCell && column == _lastColumn && row == _lastRow) {
            return {};
        }
        _lastColumn = column;
        _lastRow = row;
    }

    const bool release = event.type == MouseEventType::release;
    const bool sgr = _encoding == kEncodeSgr || _encoding == kEncodeSgrPixels;
    int code = buttonCode(event.button);
    if (release && !sgr) {
        code = kNoButtonCode; // only SGR reports tell which button was released
    }
    if (_tracking == kTrackPress) {
        code &= ~0x1C; // press-only reports carry no modifiers
    } else {
        // The mask keeps other bits of modifiers out of the button and motion bits. Dragging the
        // left button with Control held gives 0 + 16 + 32 = 48.
        code |= event.modifiers & 0x1C;
    }
    if (event.type == MouseEventType::motion) {
        code |= kMotionFlag;
    }

    if (sgr) {
        const bool pixels = _encoding == kEncodeSgrPixels;
        return "\x1b[<" + std::to_string(code) + ';' + std::to_string(pixels ? event.x : column) + ';' +
               std::to_string(pixels ? event.y : row) + (release ? 'm' : 'M');
    }
    // Only the button code gets the offset here; the cell is written in plain decimals. A left
    // press at column 3, row 3 is ESC [ 32;3;3 M.
    if (_encoding == kEncodeUrxvt) {
        return "\x1b[" + std::to_string(code + kReportOffset) + ';' + std::to_string(column) + ';' +
               std::to_string(row) + 'M';
    }
    // The offset counts towards the limit, so the last column or row that fits is 223 in the
    // classic encoding and 2015 in UTF-8. Beyond it the whole report is dropped, not cut short.
    const int limit = _encoding == kEncodeUtf8 ? kUtf8MaxValue : kClassicMaxValue;
    const int values[] = {code + kReportOffset, column + kReportOffset, row + kReportOffset};
    std::string report = "\x1b[M";
    for (const int value : values) {
        if (value > limit) {
            return {}; // the position cannot be expressed
        }
        if (_encoding == kEncodeUtf8) {
            appendUtf8(report, value);
        } else {
            report += static_cast<char>(value);
        }
    }
    return report;
}

} // namespace zib::terminal
