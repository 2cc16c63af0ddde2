// zib_x_app_window: an application with top-level windows on the X server
// of $DISPLAY, whose properties and cursors a test chooses, for the tests of
// the window manager and cursor monitor plug-ins. Commands come one a line
// on standard input; each is answered on standard output once the X server
// has carried it out (a round trip), with "ok", "ok <window ids in
// decimal>" or "error <reason>":
//   open [option...]       creates and maps windows; options:
//       size=WxH           the window's size (default 300x200)
//       at=X,Y             its position, asked for as the user's choice
//       class=NAME         WM_CLASS "name", "NAME" (default zibtest)
//       title=TEXT         _NET_WM_NAME in UTF-8; %XX stands for a byte
//       legacy-title=TEXT  WM_NAME (Latin-1) only
//       type=KIND          _NET_WM_WINDOW_TYPE: normal, dialog, dock,
//                          utility, splash, toolbar or menu
//       transient          WM_TRANSIENT_FOR the first window of this program
//       skip-taskbar       _NET_WM_STATE_SKIP_TASKBAR
//       undecorated        asks the window manager for no frame (_MOTIF_WM_HINTS)
//       pid=N              _NET_WM_PID N instead of this program's process id
//       no-pid             no _NET_WM_PID
//       count=N            N such windows (each title gets " i" appended)
//   icon ID ENTRY...       sets _NET_WM_ICON of window ID to the entries:
//       WxH:RRGGBB         a picture of one colour
//       WxH:RRGGBB*K       K such pictures
//       WxH/N              a header for WxH and then only N pixels, ending
//                          the property (a size that lies)
//   minimize ID            asks for the window to be minimised (ICCCM)
//   cursor ID KIND         sets the cursor shown over window ID:
//       arrow              the cursor font's left_ptr
//       ibeam              the cursor font's xterm (an I-beam)
//       argb               a 32x32 ARGB picture (RENDER) with its hot spot at
//                          (5,7): opaque red rows above half-transparent
//                          green ones, premultiplied as X keeps them
//   pointer ID X Y         moves the pointer to X,Y inside window ID
//   close ID               destroys the window
//   active                 answers "ok <id>": the root's _NET_ACTIVE_WINDOW
//                          (0 when unset)
//   geometry ID            answers "ok X Y W H": window ID's inside on the
//                          root window
//   clientlist             writes this program's windows as the root's
//                          _NET_CLIENT_LIST (for a test without a window manager)
//   quit                   exits
// End of input exits as quit does.

#include "tests/support/x_client_connection.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <xcb/render.h>
#include <xcb/xcb.h>

namespace {

constexpr uint32_t kIconicState = 3;          // ICCCM WM_STATE
constexpr uint32_t kUserPosition = 1;         // WM_NORMAL_HINTS flags: USPosition
constexpr uint32_t kUserSize = 2;             // USSize
constexpr uint32_t kNormalHintsLength = 18;   // 32-bit fields of WM_SIZE_HINTS
constexpr uint32_t kMotifDecorationsFlag = 2; // MWM_HINTS_DECORATIONS
constexpr uint32_t kMotifHintsLength = 5;
// The glyphs of the standard cursor font (each followed by its mask glyph).
constexpr uint16_t kArrowGlyph = 68;  // left_ptr
constexpr uint16_t kIBeamGlyph = 152; // xterm
constexpr uint16_t kFullIntensity = 0xFFFF;
constexpr int kArgbCursorSide = 32;
constexpr uint16_t kArgbHotSpotX = 5;
constexpr uint16_t kArgbHotSpotY = 7;
constexpr uint32_t kOpaqueRed = 0xFFFF0000;
constexpr uint32_t kHalfGreenPremultiplied = 0x80008000;
constexpr uint8_t kArgbDepth = 32;
constexpr uint32_t kSubstructureMasks =
    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;

struct Options {
    int width = 300;
    int height = 200;
    bool placed = false;
    int x = 0;
    int y = 0;
    std::string className = "zibtest";
    std::string title;
    bool hasTitle = false;
    std::string legacyTitle;
    bool hasLegacyTitle = false;
    std::string type;
    bool transient = false;
    bool skipTaskbar = false;
    bool undecorated = false;
    bool hasPid = true;
    uint32_t pid = static_cast<uint32_t>(getpid());
    int count = 1;
};

std::string percentDecoded(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

class AppWindows : private zibtest::XClientConnection {
public:
    using XClientConnection::open;

    // Runs one command line; false for quit.
    bool run(const std::string& line, std::string& answer) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string error;
        std::string ids;
        if (command == "quit") {
            answer = "ok";
            return false;
        }
        if (command == "open") {
            Options options;
            std::string word;
            while (words >> word && error.empty()) {
                parseOption(word, options, error);
            }
            for (int i = 0; error.empty() && i < options.count; ++i) {
                ids +=
                    ' ' + std::to_string(create(options, options.count > 1 ? " " + std::to_string(i) : ""));
            }
        } else if (command == "icon") {
            xcb_window_t window = 0;
            words >> window;
            std::vector<uint32_t> icon;
            std::string entry;
            while (words >> entry && error.empty()) {
                appendIcon(entry, icon, error);
            }
            if (error.empty()) {
                xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_ICON"),
                                    XCB_ATOM_CARDINAL, 32, static_cast<uint32_t>(icon.size()), icon.data());
            }
        } else if (command == "minimize") {
            xcb_window_t window = 0;
            words >> window;
            sendToRoot(window, atom("WM_CHANGE_STATE"), {kIconicState, 0, 0, 0, 0});
        } else if (command == "cursor") {
            xcb_window_t window = 0;
            std::string kind;
            words >> window >> kind;
            const xcb_cursor_t cursor = makeCursor(kind, error);
            if (error.empty()) {
                xcb_change_window_attributes(connection(), window, XCB_CW_CURSOR, &cursor);
                xcb_free_cursor(connection(), cursor);
            }
        } else if (command == "pointer") {
            xcb_window_t window = 0;
            int16_t x = 0;
            int16_t y = 0;
            words >> window >> x >> y;
            xcb_warp_pointer(connection(), XCB_WINDOW_NONE, window, 0, 0, 0, 0, x, y);
        } else if (command == "close") {
            xcb_window_t window = 0;
            words >> window;
            xcb_destroy_window(connection(), window);
            std::erase(_windows, window);
        } else if (command == "active") {
            ids = ' ' + std::to_string(activeWindow());
        } else if (command == "geometry") {
            xcb_window_t window = 0;
            words >> window;
            ids = geometry(window, error);
        } else if (command == "clientlist") {
            xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, screen()->root, atom("_NET_CLIENT_LIST"),
                                XCB_ATOM_WINDOW, 32, static_cast<uint32_t>(_windows.size()), _windows.data());
        } else {
            error = "unknown command";
        }
        if (!error.empty()) {
            answer = "error " + error;
        } else if (!sync()) {
            answer = "error the X server refused a request";
        } else {
            answer = "ok" + ids;
        }
        return true;
    }

private:
    xcb_window_t activeWindow() {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection(),
            xcb_get_property(connection(), 0, screen()->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        xcb_window_t window = 0;
        if (reply != nullptr && xcb_get_property_value_length(reply) == sizeof(xcb_window_t)) {
            std::memcpy(&window, xcb_get_property_value(reply), sizeof window);
        }
        free(reply);
        return window;
    }

    std::string geometry(xcb_window_t window, std::string& error) {
        xcb_get_geometry_reply_t* size =
            xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), window), nullptr);
        xcb_translate_coordinates_reply_t* place = xcb_translate_coordinates_reply(
            connection(), xcb_translate_coordinates(connection(), window, screen()->root, 0, 0), nullptr);
        std::string answer;
        if (size == nullptr || place == nullptr) {
            error = "no such window";
        } else {
            answer = ' ' + std::to_string(place->dst_x) + ' ' + std::to_string(place->dst_y) + ' ' +
                     std::to_string(size->width) + ' ' + std::to_string(size->height);
        }
        free(size);
        free(place);
        return answer;
    }

    static void parseOption(const std::string& word, Options& options, std::string& error) {
        const std::size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        if (key == "size") {
            if (std::sscanf(value.c_str(), "%dx%d", &options.width, &options.height) != 2) {
                error = "bad size " + value;
            }
        } else if (key == "at") {
            options.placed = std::sscanf(value.c_str(), "%d,%d", &options.x, &options.y) == 2;
            if (!options.placed) {
                error = "bad position " + value;
            }
        } else if (key == "class") {
            options.className = value;
        } else if (key == "title") {
            options.title = percentDecoded(value);
            options.hasTitle = true;
        } else if (key == "legacy-title") {
            options.legacyTitle = percentDecoded(value);
            options.hasLegacyTitle = true;
        } else if (key == "type") {
            options.type = value;
        } else if (key == "transient") {
            options.transient = true;
        } else if (key == "skip-taskbar") {
            options.skipTaskbar = true;
        } else if (key == "undecorated") {
            options.undecorated = true;
        } else if (key == "pid") {
            options.pid = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "no-pid") {
            options.hasPid = false;
        } else if (key == "count") {
            options.count = std::stoi(value);
        } else {
            error = "bad option " + word;
        }
    }

    static void appendIcon(const std::string& entry, std::vector<uint32_t>& icon, std::string& error) {
        unsigned width = 0;
        unsigned height = 0;
        unsigned colour = 0;
        unsigned repeat = 1;
        unsigned carried = 0;
        if (std::sscanf(entry.c_str(), "%ux%u/%u", &width, &height, &carried) == 3) {
            icon.push_back(width);
            icon.push_back(height);
            icon.insert(icon.end(), carried, 0xFF000000);
            return;
        }
        const int fields = std::sscanf(entry.c_str(), "%ux%u:%x*%u", &width, &height, &colour, &repeat);
        if (fields < 3) {
            error = "bad icon entry " + entry;
            return;
        }
        for (unsigned i = 0; i < repeat; ++i) {
            icon.push_back(width);
            icon.push_back(height);
            icon.insert(icon.end(), static_cast<std::size_t>(width) * height, 0xFF000000 | colour);
        }
    }

    xcb_cursor_t makeCursor(const std::string& kind, std::string& error) {
        if (kind == "arrow") {
            return fontCursor(kArrowGlyph);
        }
        if (kind == "ibeam") {
            return fontCursor(kIBeamGlyph);
        }
        if (kind == "argb") {
            return argbCursor(error);
        }
        error = "bad cursor kind " + kind;
        return XCB_CURSOR_NONE;
    }

    xcb_cursor_t fontCursor(uint16_t glyph) {
        static const std::string kFontName = "cursor";
        const xcb_font_t font = xcb_generate_id(connection());
        xcb_open_font(connection(), font, static_cast<uint16_t>(kFontName.size()), kFontName.data());
        const xcb_cursor_t cursor = xcb_generate_id(connection());
        xcb_create_glyph_cursor(connection(), cursor, font, font, glyph, glyph + 1, 0, 0, 0, kFullIntensity,
                                kFullIntensity, kFullIntensity);
        xcb_close_font(connection(), font);
        return cursor;
    }

    // RENDER's 32-bit format with alpha in the top byte, then red, green, blue.
    xcb_render_pictformat_t argbFormat() {
        std::free(xcb_render_query_version_reply(connection(), xcb_render_query_version(connection(), 0, 11),
                                                 nullptr));
        auto* formats = xcb_render_query_pict_formats_reply(
            connection(), xcb_render_query_pict_formats(connection()), nullptr);
        xcb_render_pictformat_t found = 0;
        if (formats == nullptr) {
            return found;
        }
        for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem > 0 && found == 0;
             xcb_render_pictforminfo_next(&it)) {
            const xcb_render_directformat_t& direct = it.data->direct;
            if (it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->depth == kArgbDepth &&
                direct.alpha_shift == 24 && direct.red_shift == 16 && direct.green_shift == 8 &&
                direct.blue_shift == 0 && direct.alpha_mask == 0xFF && direct.red_mask == 0xFF) {
                found = it.data->id;
            }
        }
        std::free(formats);
        return found;
    }

    xcb_cursor_t argbCursor(std::string& error) {
        const xcb_render_pictformat_t format = argbFormat();
        if (format == 0) {
            error = "no ARGB picture format";
            return XCB_CURSOR_NONE;
        }
        std::vector<uint32_t> pixels(static_cast<std::size_t>(kArgbCursorSide) * kArgbCursorSide);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = i < pixels.size() / 2 ? kOpaqueRed : kHalfGreenPremultiplied;
        }
        const xcb_pixmap_t pixmap = xcb_generate_id(connection());
        xcb_create_pixmap(connection(), kArgbDepth, pixmap, screen()->root, kArgbCursorSide, kArgbCursorSide);
        const xcb_gcontext_t gc = xcb_generate_id(connection());
        xcb_create_gc(connection(), gc, pixmap, 0, nullptr);
        xcb_put_image(connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, kArgbCursorSide, kArgbCursorSide,
                      0, 0, 0, kArgbDepth, static_cast<uint32_t>(pixels.size() * sizeof(uint32_t)),
                      reinterpret_cast<const uint8_t*>(pixels.data()));
        const xcb_render_picture_t picture = xcb_generate_id(connection());
        xcb_render_create_picture(connection(), picture, pixmap, format, 0, nullptr);
        const xcb_cursor_t cursor = xcb_generate_id(connection());
        xcb_render_create_cursor(connection(), cursor, picture, kArgbHotSpotX, kArgbHotSpotY);
        xcb_render_free_picture(connection(), picture);
        xcb_free_gc(connection(), gc);
        xcb_free_pixmap(connection(), pixmap);
        return cursor;
    }

    void setAtoms(xcb_window_t window, const char* property, const std::vector<xcb_atom_t>& values) {
        xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(values.size()), values.data());
    }

    void setText(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
        xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window, property, type, 8,
                            static_cast<uint32_t>(text.size()), text.data());
    }

    xcb_window_t create(const Options& options, const std::string& titleSuffix) {
        const xcb_window_t window = xcb_generate_id(connection());
        const uint32_t background = screen()->white_pixel;
        xcb_create_window(connection(), XCB_COPY_FROM_PARENT, window, screen()->root,
                          static_cast<int16_t>(options.x), static_cast<int16_t>(options.y),
                          static_cast<uint16_t>(options.width), static_cast<uint16_t>(options.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen()->root_visual, XCB_CW_BACK_PIXEL,
                          &background);
        const std::string wmClass = "name" + std::string(1, '\0') + options.className + std::string(1, '\0');
        setText(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
        if (options.hasTitle) {
            setText(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), options.title + titleSuffix);
        }
        if (options.hasLegacyTitle) {
            setText(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, options.legacyTitle + titleSuffix);
        }
        if (options.hasPid) {
            xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"),
                                XCB_ATOM_CARDINAL, 32, 1, &options.pid);
        }
        if (!options.type.empty()) {
            std::string name = "_NET_WM_WINDOW_TYPE_" + options.type;
            for (char& c : name) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            setAtoms(window, "_NET_WM_WINDOW_TYPE", {atom(name.c_str())});
        }
        if (options.skipTaskbar) {
            setAtoms(window, "_NET_WM_STATE", {atom("_NET_WM_STATE_SKIP_TASKBAR")});
        }
        if (options.transient && !_windows.empty()) {
            xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR,
                                XCB_ATOM_WINDOW, 32, 1, &_windows.front());
        }
        if (options.undecorated) {
            const uint32_t hints[kMotifHintsLength] = {kMotifDecorationsFlag, 0, 0, 0, 0};
            const xcb_atom_t motif = atom("_MOTIF_WM_HINTS");
            xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window, motif, motif, 32,
                                kMotifHintsLength, hints);
        }
        // The position and size are the user's own, so a window manager keeps them.
        uint32_t hints[kNormalHintsLength] = {};
        hints[0] = kUserSize | (options.placed ? kUserPosition : 0);
        hints[1] = static_cast<uint32_t>(options.x);
        hints[2] = static_cast<uint32_t>(options.y);
        hints[3] = static_cast<uint32_t>(options.width);
        hints[4] = static_cast<uint32_t>(options.height);
        xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, kNormalHintsLength, hints);
        xcb_map_window(connection(), window);
        _windows.push_back(window);
        return window;
    }

    void sendToRoot(xcb_window_t window, xcb_atom_t type, const std::vector<uint32_t>& data) {
        xcb_client_message_event_t message = {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        for (std::size_t i = 0; i < data.size() && i < 5; ++i) {
            message.data.data32[i] = data[i];
        }
        xcb_send_event(connection(), 0, screen()->root, kSubstructureMasks,
                       reinterpret_cast<const char*>(&message));
    }

    // A round trip: every request sent before has been carried out, and
    // none of them failed.
    bool sync() {
        bool ok = XClientConnection::sync();
        // Errors of earlier requests arrive as events.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection())) {
            ok = ok && event->response_type != 0;
            std::free(event);
        }
        return ok;
    }

    std::vector<xcb_window_t> _windows;
};

} // namespace

int main() {
    AppWindows app;
    if (!zibtest::openClient("zib_x_app_window", app)) {
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string answer;
        const bool goOn = app.run(line, answer);
        zibtest::writeLine(answer);
        if (!goOn) {
            return 0;
        }
    }
    return 0;
}
