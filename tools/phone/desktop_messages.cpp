#include "tools/phone/desktop_messages.h"

#include <QStringList>
#include <array>
#include <cmath>
#include <optional>
#include <xkbcommon/xkbcommon.h>

namespace zibphone {

using nlohmann::json;

namespace {

// The most keys one combination may hold down: a typo such as a pasted line
// must not turn into a long run of key events.
constexpr qsizetype kMaxCombinationKeys = 6;
// Decimal fractions such as 0.1 + 0.9 may add up to a hair over 1.
constexpr double kRegionSlack = 1e-9;

json message(const char* type, json data) {
    return {{"type", type}, {"data", std::move(data)}};
}

json point(double x, double y) {
    return {{"x", x}, {"y", y}};
}

struct Modifier {
    std::array<const char*, 2> names;
    std::uint32_t keysym;
};

constexpr std::array<Modifier, 4> kModifiers{{
    {{"ctrl", "control"}, XKB_KEY_Control_L},
    {{"shift", "shift"}, XKB_KEY_Shift_L},
    {{"alt", "meta"}, XKB_KEY_Alt_L},
    {{"super", "win"}, XKB_KEY_Super_L},
}};

std::optional<std::uint32_t> modifierKeysym(const QString& name) {
    const QString lower = name.toLower();
    for (const Modifier& modifier : kModifiers) {
        for (const char* alias : modifier.names) {
            if (lower == QLatin1String(alias)) {
                return modifier.keysym;
            }
        }
    }
    return std::nullopt;
}

// A keysym by its X11 name, exactly or ignoring case; a single character
// that has no name types itself.
std::uint32_t keysymNamed(const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    xkb_keysym_t keysym = xkb_keysym_from_name(utf8.constData(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) {
        keysym = xkb_keysym_from_name(utf8.constData(), XKB_KEYSYM_CASE_INSENSITIVE);
    }
    if (keysym == XKB_KEY_NoSymbol) {
        const auto codePoints = name.toUcs4();
        if (codePoints.size() == 1) {
            keysym = xkb_utf32_to_keysym(codePoints.front());
        }
    }
    if (keysym == XKB_KEY_NoSymbol) {
        throw DesktopArgumentError("unknown key \"" + name.toStdString() +
                                   "\": use an X11 keysym name such as Return, Tab, a, F5 or Left");
    }
    return keysym;
}

json keyEvent(std::uint32_t keysym, const char* type) {
    return message("key_input", {{"keyCode", keysym}, {"type", type}});
}

} // namespace

double screenFraction(const QString& text, const char* name) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0.0 || value > 1.0) {
        throw DesktopArgumentError(std::string(name) + " must be a fraction of the screen from 0 to 1, not \"" +
                                   text.toStdString() + "\"");
    }
    return value;
}

std::vector<json> clickMessages(double x, double y, ClickKind kind) {
    const auto button = [&](const char* which, const char* action) {
        json data = point(x, y);
        data["button"] = which;
        data["action"] = action;
        return message("cursor_button", std::move(data));
    };
    switch (kind) {
    case ClickKind::left:
        return {button("left", "down"), button("left", "up")};
    case ClickKind::right:
        return {button("right", "down"), button("right", "up")};
    case ClickKind::doubleLeft:
        return {button("left", "double_click")};
    }
    return {};
}

json moveMessage(double x, double y) {
    return message("cursor_move", point(x, y));
}

json scrollMessage(double x, double y, double deltaX, double deltaY) {
    json data = point(x, y);
    data["deltaX"] = deltaX;
    data["deltaY"] = deltaY;
    return message("cursor_scroll", std::move(data));
}

std::vector<json> keyMessages(const QString& combination) {
    // "+" alone, or a combination ending in "++", names the plus key.
    QStringList parts = combination.split(QLatin1Char('+'));
    if (combination == QLatin1String("+") || combination.endsWith(QLatin1String("++"))) {
        parts.removeLast();
        parts.last() = QStringLiteral("plus");
    }
    if (parts.size() > kMaxCombinationKeys) {
        throw DesktopArgumentError("\"" + combination.toStdString() + "\" holds more than " +
                                   std::to_string(kMaxCombinationKeys) + " keys");
    }
    const QString key = parts.takeLast();
    if (key.isEmpty() || parts.contains(QString())) {
        throw DesktopArgumentError("\"" + combination.toStdString() +
                                   "\" is no key combination: name the key last, e.g. ctrl+c");
    }
    std::vector<std::uint32_t> held;
    for (const QString& part : parts) {
        const auto modifier = modifierKeysym(part);
        if (!modifier) {
            throw DesktopArgumentError("unknown modifier \"" + part.toStdString() +
                                       "\": use ctrl, shift, alt or super");
        }
        held.push_back(*modifier);
    }
    std::vector<json> messages;
    for (const std::uint32_t modifier : held) {
        messages.push_back(keyEvent(modifier, "down"));
    }
    messages.push_back(keyEvent(keysymNamed(key), "press"));
    for (auto modifier = held.rbegin(); modifier != held.rend(); ++modifier) {
        messages.push_back(keyEvent(*modifier, "up"));
    }
    return messages;
}

json typeMessage(const QString& text) {
    if (text.isEmpty()) {
        throw DesktopArgumentError("there is no text to type");
    }
    return message("clipboard_paste", {{"text", text.toStdString()}});
}

json focusMessage(const QString& windowId) {
    return message("window_focus", {{"windowId", windowId.toStdString()}});
}

json fitMessage(const QString& windowId, double x, double y, double width, double height) {
    if (width <= 0.0 || height <= 0.0 || x + width > 1.0 + kRegionSlack ||
        y + height > 1.0 + kRegionSlack) {
        throw DesktopArgumentError("the region must lie on the screen and not be empty");
    }
    return message("window_fit", {{"windowId", windowId.toStdString()},
                                  {"visibleRegion", {{"x", x}, {"y", y}, {"width", width}, {"height", height}}}});
}

} // namespace zibphone
