// zib_x_input_recorder: records the pointer and key input that reaches a
// window on the X server of $DISPLAY, for the tests of input injection. One
// override-redirect window covers the root window and holds the keyboard
// focus. Every event it receives is printed on standard output as one line:
//   motion X Y STATE
//   press BUTTON X Y STATE          release BUTTON X Y STATE
//   keypress KEYCODE KEYSYM STATE CHARACTER
//   keyrelease KEYCODE KEYSYM STATE
// X Y are root-window coordinates, STATE the modifier and button mask, KEYSYM
// and CHARACTER (the Unicode code point the keysym types, "-" for none) are
// hexadecimal with "0x". The keysym is looked up as a core X client does: in
// the keyboard map as it is when the event is read (read again after every
// MappingNotify), in the shifted column while Shift is held, the unshifted
// one when the shifted column has nothing for the key (as XLookupString).
//
// Commands come one a line on standard input; each is answered with one line
// starting with "= ":
//   sync              "= ok" once every event the server sent before is printed
//   convert TARGET    asks the owner of CLIPBOARD for TARGET: "= selection TYPE
//                     VALUE" with VALUE the bytes in hex, or for the type ATOM
//                     the atom names joined by commas; "= selection none" when
//                     refused, "= selection timeout" without an answer
//   keycode KEYSYM    "= keycode N": the first key code that types KEYSYM
//                     (hex) now, or "= keycode none"
//   quit              exits
// "= ready" is printed once the window has the focus. End of input exits as
// quit does; losing the X connection exits with status 1.

#include "tests/support/x_client_connection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace {

constexpr uint8_t kEventTypeMask = 0x7f;
constexpr auto kSelectionTimeout = std::chrono::seconds(10);
constexpr uint32_t kLongestProperty = 1u << 24; // in 32-bit units

template <typename T>
using Owned = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Owned<T> owned(T* pointer) {
    return Owned<T>(pointer, &std::free);
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The Unicode code point a keysym types, for the keysyms the tests send:
// Latin-1, Unicode keysyms, Return and Tab; 0 for any other.
uint32_t characterOf(xcb_keysym_t keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        return keysym;
    }
    if (keysym >= 0x1000100 && keysym <= 0x110ffff) {
        return keysym & 0xffffff;
    }
    if (keysym == 0xff0d) {
        return '\n';
    }
    if (keysym == 0xff09) {
        return '\t';
    }
    return 0;
}

class InputRecorder : private zibtest::XClientConnection {
public:
    ~InputRecorder() {
        if (_symbols != nullptr) {
            xcb_key_symbols_free(_symbols);
        }
    }

    bool open(std::string& error) {
        if (!XClientConnection::open(error)) {
            return false;
        }
        _symbols = xcb_key_symbols_alloc(connection());
        _window = xcb_generate_id(connection());
        const uint32_t values[] = {screen()->black_pixel, 1,
                                   XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                       XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(connection(), XCB_COPY_FROM_PARENT, _window, screen()->root, 0, 0,
                          screen()->width_in_pixels, screen()->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection(), _window);
        sync();
        xcb_set_input_focus(connection(), XCB_INPUT_FOCUS_POINTER_ROOT, _window, XCB_CURRENT_TIME);
        _property = atom("ZIB_RECORDED_SELECTION");
        _clipboard = atom("CLIPBOARD");
        if (!sync()) {
            error = "the X server refused the window or the focus";
            return false;
        }
        return true;
    }

    using XClientConnection::connected;
    using XClientConnection::connection;

    void handlePendingEvents() {
        while (auto event = owned(xcb_poll_for_event(connection()))) {
            handle(event.get());
        }
        std::fflush(stdout);
    }

    // Runs one command line; false for quit.
    bool run(const std::string& line, std::string& answer) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit") {
            answer = "ok";
            return false;
        }
        if (command == "sync") {
            answer = sync() ? "ok" : "error lost the X connection";
            handlePendingEvents();
        } else if (command == "convert") {
            std::string target;
            words >> target;
            answer = "selection " + convert(atom(target.c_str()));
        } else if (command == "keycode") {
            std::string keysym;
            words >> keysym;
            sync();
            handlePendingEvents();
            answer =
                "keycode " + keycodeOf(static_cast<xcb_keysym_t>(std::strtoul(keysym.c_str(), nullptr, 16)));
        } else {
            answer = "error unknown command";
        }
        return true;
    }

private:
    std::string atomName(xcb_atom_t atom) {
        auto reply =
            owned(xcb_get_atom_name_reply(connection(), xcb_get_atom_name(connection(), atom), nullptr));
        if (!reply) {
            return "?";
        }
        return std::string(xcb_get_atom_name_name(reply.get()),
                           static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
    }

    void handle(const xcb_generic_event_t* event) {
        switch (event->response_type & kEventTypeMask) {
        case XCB_MOTION_NOTIFY: {
            const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
            std::printf("motion %d %d %s\n", motion->root_x, motion->root_y, hex(motion->state).c_str());
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
            std::printf("%s %d %d %d %s\n",
                        (event->response_type & kEventTypeMask) == XCB_BUTTON_PRESS ? "press" : "release",
                        button->detail, button->root_x, button->root_y, hex(button->state).c_str());
            break;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            auto* key =
                const_cast<xcb_key_press_event_t*>(reinterpret_cast<const xcb_key_press_event_t*>(event));
            xcb_keysym_t keysym = XCB_NO_SYMBOL;
            if ((key->state & XCB_MOD_MASK_SHIFT) != 0) {
                keysym = xcb_key_press_lookup_keysym(_symbols, key, 1);
            }
            if (keysym == XCB_NO_SYMBOL) {
                keysym = xcb_key_press_lookup_keysym(_symbols, key, 0);
            }
            if ((event->response_type & kEventTypeMask) == XCB_KEY_PRESS) {
                const uint32_t character = characterOf(keysym);
                std::printf("keypress %d %s %s %s\n", key->detail, hex(keysym).c_str(),
                            hex(key->state).c_str(), character == 0 ? "-" : hex(character).c_str());
            } else {
                std::printf("keyrelease %d %s %s\n", key->detail, hex(keysym).c_str(),
                            hex(key->state).c_str());
            }
            break;
        }
        case XCB_MAPPING_NOTIFY:
            if (reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD) {
                // Asks for the new map now; the next key event waits for it.
                xcb_key_symbols_free(_symbols);
                _symbols = xcb_key_symbols_alloc(connection());
            }
            break;
        case XCB_SELECTION_NOTIFY:
            _selectionNotify = *reinterpret_cast<const xcb_selection_notify_event_t*>(event);
            break;
        default:
            break;
        }
    }

    std::string convert(xcb_atom_t target) {
        _selectionNotify.reset();
        xcb_convert_selection(connection(), _window, _clipboard, target, _property, XCB_CURRENT_TIME);
        xcb_flush(connection());
        const auto deadline = std::chrono::steady_clock::now() + kSelectionTimeout;
        while (!_selectionNotify && connected() && std::chrono::steady_clock::now() < deadline) {
            pollfd watched{xcb_get_file_descriptor(connection()), POLLIN, 0};
            ::poll(&watched, 1, 100);
            handlePendingEvents();
        }
        if (!_selectionNotify) {
            return "timeout";
        }
        if (_selectionNotify->property == XCB_ATOM_NONE) {
            return "none";
        }
        auto property = owned(
            xcb_get_property_reply(connection(),
                                   xcb_get_property(connection(), 1, _window, _selectionNotify->property,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, kLongestProperty),
                                   nullptr));
        if (!property) {
            return "none";
        }
        std::string value;
        const auto* bytes = static_cast<const uint8_t*>(xcb_get_property_value(property.get()));
        const int length = xcb_get_property_value_length(property.get());
        if (property->type == XCB_ATOM_ATOM) {
            const auto* atoms = reinterpret_cast<const xcb_atom_t*>(bytes);
            for (int i = 0; i < length / 4; ++i) {
                value += (i > 0 ? "," : "") + atomName(atoms[i]);
            }
        } else {
            static const char* const kDigits = "0123456789abcdef";
            for (int i = 0; i < length; ++i) {
                value += kDigits[bytes[i] >> 4];
                value += kDigits[bytes[i] & 0xf];
            }
        }
        return atomName(property->type) + " " + value;
    }

    std::string keycodeOf(xcb_keysym_t keysym) {
        auto keycodes = owned(xcb_key_symbols_get_keycode(_symbols, keysym));
        if (!keycodes || keycodes.get()[0] == XCB_NO_SYMBOL) {
            return "none";
        }
        return std::to_string(keycodes.get()[0]);
    }

    xcb_key_symbols_t* _symbols = nullptr;
    xcb_window_t _window = 0;
    xcb_atom_t _property = 0;
    xcb_atom_t _clipboard = 0;
    std::optional<xcb_selection_notify_event_t> _selectionNotify;
};

} // namespace

int main() {
    InputRecorder recorder;
    if (!zibtest::openClient("zib_x_input_recorder", recorder)) {
        return 1;
    }
    zibtest::writeLine("= ready");
    return zibtest::serveCommands("zib_x_input_recorder", recorder, "= ");
}
