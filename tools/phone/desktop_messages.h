#pragma once

#include <nlohmann/json.hpp>

#include <QString>
#include <cstdint>
#include <stdexcept>
#include <vector>

// The messages zib-phone's desktop commands send on the "input" channel, as a
// phone app sends them: pointer positions as fractions of the streamed screen
// (0..1 from the top left), keys as X11 keysyms. Pure functions; each throws
// DesktopArgumentError with a message for the user when an argument is wrong.
namespace zibphone {

class DesktopArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class ClickKind { left, right, doubleLeft };

// A fraction of the screen read from the command line: a number from 0 to 1.
double screenFraction(const QString& text, const char* name);

std::vector<nlohmann::json> clickMessages(double x, double y, ClickKind kind);
nlohmann::json moveMessage(double x, double y);
// deltaX and deltaY in the phone's scroll units: 120 turn the wheel one notch;
// positive deltaY scrolls up, positive deltaX left.
nlohmann::json scrollMessage(double x, double y, double deltaX, double deltaY);

// One key combination: a keysym name ("Return", "a", "F5", "KP_Enter") after
// any modifiers joined by '+' ("ctrl+c", "ctrl+shift+t", "alt+F4"); the
// modifiers are ctrl (control), shift, alt (meta) and super (win). The
// modifiers go down in order, the key is pressed, and they come up in reverse.
std::vector<nlohmann::json> keyMessages(const QString& combination);

// The text typed at the focused window, whole.
nlohmann::json typeMessage(const QString& text);

// A window request: focus, or fit to the region (fractions of the screen).
nlohmann::json focusMessage(const QString& windowId);
nlohmann::json fitMessage(const QString& windowId, double x, double y, double width, double height);

} // namespace zibphone
