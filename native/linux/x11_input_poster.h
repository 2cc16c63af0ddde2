#pragma once

#include "async/future.h"
#include "native/linux/input_poster.h"
#include "native/linux/x11_clipboard_owner.h"
#include "native/linux/x11_displays.h"
#include "native/linux/x11_keyboard.h"

#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

// Posts input on an X display through XTEST, on a connection of its own:
// pointer motion and buttons (the wheel as buttons 4 to 7), keys through an
// X11Keyboard, and the clipboard through an X11ClipboardOwner. The main
// screen is the RandR primary output, else the first active output, else the
// whole root window. The connection's events (selection requests, keyboard
// map changes) are read on the main thread as they arrive.
//
// Spare key codes bound for keysyms go back to no keysyms once no key has
// been typed for spareKeyRestoreDelay. Programs look a key up some time after
// it arrived, so a spare key code is never bound anew in the middle of typed
// text without a pause: when text needs more keysyms than there are spare key
// codes, typing stops once the server has delivered the keys typed so far,
// waits kSpareKeyReuseDelay, frees the spare key codes and goes on. Destroying
// the poster releases the keys it holds and restores the spare key codes.
// Used by InputInjection on the main thread.
namespace zib::native {

struct X11InputPosterOptions {
    // How long spare key codes stay bound after the last key typed: long
    // enough for a busy program to look up the keys that used them.
    std::chrono::milliseconds spareKeyRestoreDelay{2000};
    // Waits for a duration (the pause before spare key codes are bound anew);
    // sleeps when empty. A test substitutes a wait for the program it types to.
    std::function<Future<void>(std::chrono::milliseconds)> delay;
};

class X11InputPoster : public InputPoster {
public:
    static constexpr std::chrono::milliseconds kSpareKeyReuseDelay{100};

    // displayName empty: $DISPLAY. Without a display, or on a display
    // without XTEST, the poster is not trusted and posts nothing.
    explicit X11InputPoster(const std::string& displayName = {}, X11InputPosterOptions options = {});
    ~X11InputPoster() override;
    X11InputPoster(const X11InputPoster&) = delete;
    X11InputPoster& operator=(const X11InputPoster&) = delete;

    bool isTrusted() override;
    std::optional<QRect> mainScreen() override;
    void movePointer(QPoint position) override;
    void pressButton(PointerButton button) override;
    void releaseButton(PointerButton button) override;
    bool pressKey(std::uint32_t keysym) override;
    void releaseKey(std::uint32_t keysym) override;
    QCoro::Task<std::optional<std::uint32_t>> typeKeysyms(std::vector<std::uint32_t> keysyms) override;
    bool setClipboardText(const std::string& text) override;

private:
    std::optional<QRect> primaryOutput();
    void fakeButton(uint8_t type, PointerButton button);
    void keysChanged();
    QCoro::Task<void> letProgramsReadTheKeys();
    void roundTrip();
    void processEvents();

    std::function<Future<void>(std::chrono::milliseconds)> _delay;
    X11Connection _x; // connection null when there is no display
    bool _hasXTest = false;
    std::unique_ptr<X11Keyboard> _keyboard;
    std::unique_ptr<X11ClipboardOwner> _clipboard;
    std::unique_ptr<QSocketNotifier> _events;
    QTimer _restoreTimer;
};

// Creates the input injection plug-in on the X display displayName (empty:
// $DISPLAY) and installs it on its channel. On the main thread, once.
void registerX11InputInjection(const std::string& displayName = {});

} // namespace zib::native
