#pragma once

#include <optional>
#include <string>
#include <xcb/xcb.h>

// Holds a text as the X CLIPBOARD selection on one connection: owns the
// selection through a window of its own and answers other programs'
// requests for it (TARGETS, UTF8_STRING, and STRING when the text is all
// Latin-1) until another program takes the selection. Owned by
// X11InputPoster, which hands it the connection's events, on the main thread.
namespace zib::native {

class X11ClipboardOwner {
public:
    X11ClipboardOwner(xcb_connection_t* connection, xcb_window_t root);

    // Takes the selection with utf8 as its content; false when the server
    // did not make this window the owner or the text does not fit into one
    // property change.
    bool own(std::string utf8);
    // Answers a SelectionRequest or forgets the text on a SelectionClear;
    // false for any other event.
    bool handleEvent(const xcb_generic_event_t* event);

private:
    struct Atoms {
        xcb_atom_t clipboard;
        xcb_atom_t targets;
        xcb_atom_t utf8String;
    };

    bool prepare();
    void answer(const xcb_selection_request_event_t& request);
    xcb_atom_t store(const xcb_selection_request_event_t& request);

    xcb_connection_t* _connection;
    xcb_window_t _root;
    xcb_window_t _window = XCB_NONE;
    std::optional<Atoms> _atoms;
    std::optional<std::string> _text; // while this window owns the selection
};

} // namespace zib::native
