// zib_x_pattern_window: paints known pictures on the X server of $DISPLAY so
// that a test can compare what a screen capturer delivers with what is on the
// screen. One override-redirect window covers the root window (no window
// manager needed) and shows an invisible cursor. Commands come one a line on
// standard input; each is answered on standard output with "ok" once the X
// server has drawn the picture (a round trip after the drawing), or with
// "error <reason>":
//   bars          eight vertical colour bars (tests/support/x_pattern.h)
//   fill R G B    the whole window in one colour, channels 0..255
//   counter N     black, with N as a row of blocks at the top
//                 (tests/support/frame_counter_code.h); a following counter
//                 command repaints only that row
//   resize        from now on the window follows the root window's size and
//                 repaints the current picture at the new size
//   animate       the whole window turns from white to black and back every
//                 10 ms until the next command, so that every frame a
//                 capturer takes differs from the one before
//   scroll RATE   the colour bars, moving sideways by 32 pixels RATE times a
//                 second (1..1000) until the next command, paced by the clock
//                 rather than by the time each step takes: a screen that
//                 changes all over at a steady rate, as while scrolling
//   toggle-on-click R G B R G B
//                 the whole window in the first colour; each press of a
//                 pointer button on it turns it to the other colour, until
//                 the next command (presses reach the window only then)
//   on-top        raises the window above every other window of the screen
//                 and keeps it there from now on: a window mapped or raised
//                 over it later (an application's own window) is covered
//                 again at once
//   quit          closes the window and exits
// Every command first takes in the X events that are already due, so a
// command sent after the screen was resized sees the new size. End of input
// exits as quit does; losing the X connection exits with status 1.

#include "tests/support/frame_counter_code.h"
#include "tests/support/x_client_connection.h"
#include "tests/support/x_pattern.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <xcb/xcb.h>

namespace {

using zibtest::Rgb;
using Clock = std::chrono::steady_clock;

// How far the bars move a step of "scroll".
constexpr int kScrollStep = 32;
constexpr int kMaxScrollRate = 1000;
// While it animates, the window turns to the next picture every step.
constexpr int kAnimationStepMs = 10;

enum class Pattern { Blank, Bars, Fill, Counter };

// Where each channel's bits sit in a pixel value of the window's visual.
struct Channel {
    int shift = 0;
    int bits = 0;

    uint32_t place(uint8_t value) const {
        const uint32_t scaled = bits >= 8 ? static_cast<uint32_t>(value) << (bits - 8)
                                          : static_cast<uint32_t>(value) >> (8 - bits);
        return scaled << shift;
    }
    static Channel of(uint32_t mask) { return {std::countr_zero(mask), std::popcount(mask)}; }
};

class PatternWindow : private zibtest::XClientConnection {
public:
    using XClientConnection::connected;
    using XClientConnection::connection;

    bool open(std::string& error) {
        if (!XClientConnection::open(error)) {
            return false;
        }
        const xcb_visualtype_t* visual = rootVisual();
        if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
            error = "the root window's visual is not TrueColor";
            return false;
        }
        _red = Channel::of(visual->red_mask);
        _green = Channel::of(visual->green_mask);
        _blue = Channel::of(visual->blue_mask);
        _width = screen()->width_in_pixels;
        _height = screen()->height_in_pixels;

        // Size changes of the screen arrive as ConfigureNotify of the root.
        const uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection(), screen()->root, XCB_CW_EVENT_MASK, &rootEvents);

        _window = xcb_generate_id(connection());
        const uint32_t values[] = {screen()->black_pixel, 1, XCB_EVENT_MASK_EXPOSURE, blankCursor()};
        xcb_create_window(
            connection(), XCB_COPY_FROM_PARENT, _window, screen()->root, 0, 0, static_cast<uint16_t>(_width),
            static_cast<uint16_t>(_height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen()->root_visual,
            XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_CURSOR, values);
        _gc = xcb_generate_id(connection());
        xcb_create_gc(connection(), _gc, _window, 0, nullptr);
        xcb_map_window(connection(), _window);
        if (!sync()) {
            error = "the X server refused the window";
            return false;
        }
        return true;
    }

    // Milliseconds until the next step of an animation or scroll is due; -1
    // when the picture stands still.
    int msUntilNextStep() const {
        if (_animating) {
            return kAnimationStepMs;
        }
        if (!_scrolling) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(_nextScroll - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    // The next picture of the animation or scroll.
    void step() {
        if (_animating) {
            _fill = _fill.r == 0 ? Rgb{255, 255, 255} : Rgb{};
            paint();
        } else if (_scrolling) {
            // A step that came late is not made up for: the pace goes on from now.
            const auto now = Clock::now();
            _nextScroll += _scrollInterval;
            if (_nextScroll < now) {
                _nextScroll = now + _scrollInterval;
            }
            _barOffset = (_barOffset + kScrollStep) % std::max(_width, 1);
            paint();
        }
    }

    void handlePendingEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection())) {
            handle(event);
            std::free(event);
        }
    }

    // Runs one command line; false for quit. answer is what to print.
    bool run(const std::string& line, std::string& answer) {
        // Size changes the server made before this command count for it.
        sync();
        handlePendingEvents();

        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit") {
            answer = "ok";
            return false;
        }
        std::string error;
        _animating = false;
        _scrolling = false;
        _barOffset = 0;
        setTogglingOnClick(false);
        if (command == "animate") {
            _animating = true;
            _pattern = Pattern::Fill;
            _fill = Rgb{255, 255, 255};
            paint();
        } else if (command == "bars") {
            _pattern = Pattern::Bars;
            paint();
        } else if (command == "scroll") {
            int rate = 0;
            words >> rate;
            if (!words || rate < 1 || rate > kMaxScrollRate) {
                error = "scroll takes a rate 1.." + std::to_string(kMaxScrollRate);
            } else {
                _scrolling = true;
                _scrollInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / rate;
                _nextScroll = Clock::now() + _scrollInterval;
                _pattern = Pattern::Bars;
                paint();
            }
        } else if (command == "fill") {
            Rgb colour;
            if (!readColour(words, colour)) {
                error = "fill takes three channels 0..255";
            } else {
                _pattern = Pattern::Fill;
                _fill = colour;
                paint();
            }
        } else if (command == "toggle-on-click") {
            if (!readColour(words, _toggleColours[0]) || !readColour(words, _toggleColours[1])) {
                error = "toggle-on-click takes two colours of three channels 0..255";
            } else {
                setTogglingOnClick(true);
                _pattern = Pattern::Fill;
                _fill = _toggleColours[0];
                paint();
            }
        } else if (command == "on-top") {
            _onTop = true;
            selectEvents();
            raise();
        } else if (command == "counter") {
            long long n = -1;
            words >> n;
            if (!words || n < 0 || n > zibtest::kFrameCounterMax) {
                error = "counter takes a number 0.." + std::to_string(zibtest::kFrameCounterMax);
            } else if (_width < zibtest::kFrameCounterWidth || _height < zibtest::kFrameCounterHeight) {
                error = "the window is too small for the counter";
            } else {
                _counter = static_cast<int>(n);
                if (_pattern == Pattern::Counter) {
                    paintCounter();
                } else {
                    _pattern = Pattern::Counter;
                    paint();
                }
            }
        } else if (command == "resize") {
            _followRoot = true;
            xcb_get_geometry_reply_t* root =
                xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), screen()->root), nullptr);
            if (root != nullptr) {
                resizeTo(root->width, root->height);
                std::free(root);
            }
            paint();
        } else {
            error = "unknown command";
        }
        if (!error.empty()) {
            answer = "error " + error;
        } else if (!sync()) {
            answer = "error lost the X connection";
        } else {
            answer = "ok";
        }
        return true;
    }

private:
    static bool inByte(int value) { return value >= 0 && value <= 255; }

    // Three channels 0..255 from words; false when they are not there.
    static bool readColour(std::istringstream& words, Rgb& colour) {
        int r = -1;
        int g = -1;
        int b = -1;
        words >> r >> g >> b;
        if (!words || !inByte(r) || !inByte(g) || !inByte(b)) {
            return false;
        }
        colour = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
        return true;
    }

    // Button presses are selected on the window only while it toggles on
    // them: the rest of the time they go past it as before.
    void setTogglingOnClick(bool on) {
        if (on != _togglingOnClick) {
            _togglingOnClick = on;
            selectEvents();
        }
    }

    // Visibility changes are selected once the window keeps itself on top.
    void selectEvents() {
        const uint32_t events = XCB_EVENT_MASK_EXPOSURE |
                                (_togglingOnClick ? XCB_EVENT_MASK_BUTTON_PRESS : 0) |
                                (_onTop ? XCB_EVENT_MASK_VISIBILITY_CHANGE : 0);
        xcb_change_window_attributes(connection(), _window, XCB_CW_EVENT_MASK, &events);
    }

    void raise() {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection(), _window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(connection());
    }

    const xcb_visualtype_t* rootVisual() const {
        for (xcb_depth_iterator_t depths = xcb_screen_allowed_depths_iterator(screen()); depths.rem > 0;
             xcb_depth_next(&depths)) {
            for (xcb_visualtype_iterator_t visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
                 xcb_visualtype_next(&visuals)) {
                if (visuals.data->visual_id == screen()->root_visual) {
                    return visuals.data;
                }
            }
        }
        return nullptr;
    }

    // A cursor with an empty mask: nothing of the pointer shows over the
    // window, even for a capturer that draws the cursor image itself.
    xcb_cursor_t blankCursor() {
        const xcb_pixmap_t pixmap = xcb_generate_id(connection());
        xcb_create_pixmap(connection(), 1, pixmap, screen()->root, 1, 1);
        const xcb_gcontext_t clear = xcb_generate_id(connection());
        const uint32_t zero = 0;
        xcb_create_gc(connection(), clear, pixmap, XCB_GC_FOREGROUND, &zero);
        const xcb_rectangle_t all{0, 0, 1, 1};
        xcb_poly_fill_rectangle(connection(), pixmap, clear, 1, &all);
        xcb_free_gc(connection(), clear);
        const xcb_cursor_t cursor = xcb_generate_id(connection());
        xcb_create_cursor(connection(), cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
        xcb_free_pixmap(connection(), pixmap);
        return cursor;
    }

    void handle(const xcb_generic_event_t* event) {
        switch (event->response_type & 0x7f) {
        case XCB_EXPOSE:
            if (reinterpret_cast<const xcb_expose_event_t*>(event)->count == 0) {
                paint();
            }
            break;
        case XCB_VISIBILITY_NOTIFY:
            if (_onTop && reinterpret_cast<const xcb_visibility_notify_event_t*>(event)->state !=
                              XCB_VISIBILITY_UNOBSCURED) {
                raise();
            }
            break;
        case XCB_BUTTON_PRESS:
            if (_togglingOnClick) {
                _fill = _fill == _toggleColours[0] ? _toggleColours[1] : _toggleColours[0];
                paint();
            }
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            if (_followRoot && configure->window == screen()->root &&
                (configure->width != _width || configure->height != _height)) {
                resizeTo(configure->width, configure->height);
                paint();
            }
            break;
        }
        default:
            break;
        }
    }

    void resizeTo(int width, int height) {
        if (width == _width && height == _height) {
            return;
        }
        _width = width;
        _height = height;
        const uint32_t geometry[] = {0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
        xcb_configure_window(connection(), _window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             geometry);
        std::fprintf(stderr, "zib_x_pattern_window: now %dx%d\n", width, height);
    }

    uint32_t pixel(Rgb colour) const {
        return _red.place(colour.r) | _green.place(colour.g) | _blue.place(colour.b);
    }

    void fillRect(int x, int y, int width, int height, Rgb colour) {
        if (width <= 0 || height <= 0) {
            return;
        }
        const uint32_t foreground = pixel(colour);
        xcb_change_gc(connection(), _gc, XCB_GC_FOREGROUND, &foreground);
        const xcb_rectangle_t rectangle{static_cast<int16_t>(x), static_cast<int16_t>(y),
                                        static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
        xcb_poly_fill_rectangle(connection(), _window, _gc, 1, &rectangle);
    }

    void paint() {
        switch (_pattern) {
        case Pattern::Blank:
            fillRect(0, 0, _width, _height, Rgb{});
            break;
        case Pattern::Fill:
            fillRect(0, 0, _width, _height, _fill);
            break;
        case Pattern::Bars:
            // Moved right by the scroll offset; what leaves at the right
            // comes back at the left.
            for (int i = 0; i < 8; ++i) {
                const int from = zibtest::barStart(i, _width) + _barOffset;
                const int width = zibtest::barStart(i + 1, _width) - zibtest::barStart(i, _width);
                const Rgb colour = zibtest::kBarColours[static_cast<size_t>(i)];
                const int start = from % _width;
                const int first = std::min(width, _width - start);
                fillRect(start, 0, first, _height, colour);
                fillRect(0, 0, width - first, _height, colour);
            }
            break;
        case Pattern::Counter:
            fillRect(0, 0, _width, _height, Rgb{});
            paintCounter();
            break;
        }
        xcb_flush(connection());
    }

    void paintCounter() {
        constexpr int size = zibtest::kFrameCounterBlockSize;
        for (int bit = 0; bit < zibtest::kFrameCounterBits; ++bit) {
            const bool one = (_counter >> bit & 1) != 0;
            fillRect(bit * size, 0, size, size, one ? Rgb{255, 255, 255} : Rgb{});
        }
        xcb_flush(connection());
    }

    xcb_window_t _window = 0;
    xcb_gcontext_t _gc = 0;
    Channel _red;
    Channel _green;
    Channel _blue;
    int _width = 0;
    int _height = 0;
    bool _followRoot = false;
    Pattern _pattern = Pattern::Blank;
    Rgb _fill;
    int _counter = 0;
    bool _animating = false;
    bool _scrolling = false;
    int _barOffset = 0; // pixels the bars are moved right by
    Clock::duration _scrollInterval{};
    Clock::time_point _nextScroll;
    bool _togglingOnClick = false;
    bool _onTop = false;
    Rgb _toggleColours[2];
};

} // namespace

int main() {
    PatternWindow window;
    if (!zibtest::openClient("zib_x_pattern_window", window)) {
        return 1;
    }
    return zibtest::serveCommands("zib_x_pattern_window", window, "",
                                  {[&] { return window.msUntilNextStep(); }, [&] { window.step(); }});
}
