/*
 * Simulates a desktop in memory, on which code under test can list, query and rearrange windows.
 * The test fills one FakeDesktop, and any number of FakeWindowSystem objects, on whatever threads,
 * work on it under its mutex. A request is written down before its outcome is decided, so refused
 * ones show up as well. Accepted changes to position, size, minimising and activation are stored
 * in the desktop, where later queries find them; switches on the desktop make chosen requests fail
 * or go unheeded.
 */
#pragma once

#include "native/linux/window_system.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zibtest {

using zib::native::ClientWindow;
using zib::native::DisplayArea;
using zib::native::IconPixels;
using zib::native::ProcessId;
using zib::native::ScreenRect;
using zib::native::WindowKind;
using zib::native::WindowNumber;

// One window of the fake: what the window manager would list, and its owner.
struct FakeWindow {
    ClientWindow client;
    ProcessId pid = 0; // 0: no owner known
    // An unmanaged window is left out of both listings, but queries and requests by its number
    // still find it.
    bool managed = true;
    bool minimised = false;
    bool resizable = true;
    std::optional<IconPixels> icon;
};

// The window system a test sets up, shared by the fakes of all threads.
struct FakeDesktop {
    // Guards the desktop's state except the listing counter, which is atomic, and the gate, which
    // is read without the lock and so must be set before other threads begin to list.
    std::mutex mutex;
    bool reachable = true;
    std::vector<FakeWindow> windows;
    std::vector<DisplayArea> displays;
    std::optional<WindowNumber> active;
    bool raiseWorks = true;
    // Affects moves only: resizing has no such switch and succeeds for any known window.
    bool moveWorks = true;
    // Whether the window manager obeys activation requests.
    bool activationWorks = true;
    // When set, each listing waits for it (on its own thread) after counting itself.
    std::shared_future<void> listingGate;
    std::atomic<int> listings{0};
    // Every request, in order: "unminimise 7", "raise 7", "activate 7",
    // "move 7 10,20", "resize 7 960x1080".
    std::vector<std::string> requests;

    // Takes no lock, so the caller must hold the mutex and must not use the pointer after letting
    // it go. Null means that no window has this number.
    FakeWindow* find(WindowNumber number) {
        const auto found = std::find_if(windows.begin(), windows.end(),
                                        [&](const FakeWindow& w) { return w.client.number == number; });
        return found == windows.end() ? nullptr : &*found;
    }
    std::vector<std::string> takeRequests() {
        std::lock_guard lock(mutex);
        // Hands over the list and leaves an empty one, so the next call returns only requests made
        // since.
        return std::exchange(requests, {});
    }
};

// A WindowSystem over a FakeDesktop: answers from it and records requests,
// carrying them out as a window manager would.
class FakeWindowSystem : public zib::native::WindowSystem {
public:
    explicit FakeWindowSystem(std::shared_ptr<FakeDesktop> desktop)
        : _desktop(std::move(desktop)) {}

    bool isReachable() override {
        std::lock_guard lock(_desktop->mutex);
        return _desktop->reachable;
    }
    std::vector<ClientWindow> clientWindows() override {
        // Counted before the wait, so that a test can see a listing has begun while the gate still
        // holds it back.
        ++_desktop->listings;
        if (_desktop->listingGate.valid()) {
            // Waits without the mutex: a blocked listing must not keep the test or other threads
            // from using the desktop. The windows are read only afterwards, so changes made
            // meanwhile are included.
            _desktop->listingGate.wait();
        }
        std::lock_guard lock(_desktop->mutex);
        std::vector<ClientWindow> clients;
        for (const FakeWindow& window : _desktop->windows) {
            if (window.managed) {
                clients.push_back(window.client);
            }
        }
        return clients;
    }
    std::vector<WindowNumber> windowsOfProcess(ProcessId pid) override {
        std::lock_guard lock(_desktop->mutex);
        std::vector<WindowNumber> owned;
        for (const FakeWindow& window : _desktop->windows) {
            if (window.managed && window.pid == pid) {
                owned.push_back(window.client.number);
            }
        }
        return owned;
    }
    std::optional<WindowNumber> activeWindow() override {
        std::lock_guard lock(_desktop->mutex);
        return _desktop->active;
    }
    std::vector<DisplayArea> displays() override {
        std::lock_guard lock(_desktop->mutex);
        return _desktop->displays;
    }
    std::optional<ProcessId> processOf(WindowNumber number) override {
        std::lock_guard lock(_desktop->mutex);
        const FakeWindow* window = _desktop->find(number);
        // An unknown window and a window with pid 0 look the same to the caller: no owner.
        return window && window->pid != 0 ? std::optional(window->pid) : std::nullopt;
    }
    std::optional<ScreenRect> frameBounds(WindowNumber number) override {
        std::lock_guard lock(_desktop->mutex);
        const FakeWindow* window = _desktop->find(number);
        // Empty both for an unknown number and for a window that has no bounds.
        return window ? window->client.bounds : std::nullopt;
    }
    std::optional<IconPixels> icon(WindowNumber number) override {
        std::lock_guard lock(_desktop->mutex);
        const FakeWindow* window = _desktop->find(number);
        return window ? window->icon : std::nullopt;
    }
    bool isMinimised(WindowNumber number) override {
        std::lock_guard lock(_desktop->mutex);
        const FakeWindow* window = _desktop->find(number);
        return window && window->minimised;
    }
    bool isResizable(WindowNumber number) override {
        std::lock_guard lock(_desktop->mutex);
        const FakeWindow* window = _desktop->find(number);
        return window && window->resizable;
    }
    bool unminimise(WindowNumber number) override {
        std::lock_guard lock(_desktop->mutex);
        record("unminimise", number);
        FakeWindow* window = _desktop->find(number);
        if (window) {
            // Only the flag changes: restoring a window does not make it the active one.
            window->minimised = false;
        }
        return window != nullptr;
    }
    bool raise(WindowNumber number) override {
        std::lock_guard lock(_desktop->mutex);
        record("raise", number);
        // The order of the windows is not changed; a raise shows only in the requests and in the
        // answer.
        return _desktop->raiseWorks && _desktop->find(number) != nullptr;
    }
    bool activate(WindowNumber number) override {
        std::lock_guard lock(_desktop->mutex);
        record("activate", number);
        const FakeWindow* window = _desktop->find(number);
        // A window manager does not activate a minimised window it was not asked to restore.
        if (window && _desktop->activationWorks && !window->minimised) {
            // The answer tells that the window exists, not that it became active. A request the
            // window manager ignores still returns true, so a caller has to look at activeWindow
            // to learn the result.
            _desktop->active = number;
        }
        return window != nullptr;
    }
    bool moveFrame(WindowNumber number, int x, int y) override {
        std::lock_guard lock(_desktop->mutex);
        record("move", number, std::to_string(x) + "," + std::to_string(y));
        FakeWindow* window = _desktop->find(number);
        if (!window || !_desktop->moveWorks) {
            return false;
        }
        // A window without bounds accepts the move, but there is nothing to update.
        if (window->client.bounds) {
            window->client.bounds->x = x;
            window->client.bounds->y = y;
        }
        return true;
    }
    bool resizeFrame(WindowNumber number, int width, int height) override {
        std::lock_guard lock(_desktop->mutex);
        record("resize", number, std::to_string(width) + "x" + std::to_string(height));
        FakeWindow* window = _desktop->find(number);
        // The resizable flag is not consulted: a resize of a fixed-size window is carried out too,
        // and any restraint is left to the caller.
        if (window && window->client.bounds) {
            window->client.bounds->width = width;
            window->client.bounds->height = height;
        }
        return window != nullptr;
    }

private:
    // Called with the mutex held, since it appends to the shared list. The detail is set off by a
    // space and left out when empty.
    void record(const char* request, WindowNumber number, const std::string& detail = {}) {
        _desktop->requests.push_back(std::string(request) + " " + std::to_string(number) +
                                     (detail.empty() ? "" : " " + detail));
    }

    std::shared_ptr<FakeDesktop> _desktop;
};

} // namespace zibtest
