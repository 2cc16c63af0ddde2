#pragma once

#include "native/linux/cursor_image.h"

#include <functional>
#include <optional>

// What the cursor monitor needs from the desktop: the current cursor's
// picture, and word when the cursor may have changed. X11CursorSource is the
// X11 implementation; tests substitute a fake. Called by CursorMonitor on the
// main thread; every callback runs on the main thread, on a later turn of the
// event loop than the call that asked for it.
namespace zib::native {

class CursorSource {
public:
    using Reading = std::function<void(std::optional<CursorImage>)>;

    virtual ~CursorSource() = default;

    // Reads the current cursor; done gets it, or nullopt when there is none
    // or it cannot be read. Readings finish in the order they were asked for.
    virtual void read(Reading done) = 0;
    // Calls changed whenever the cursor may have changed, until
    // stopWatching(). False when this source cannot tell (the caller polls).
    virtual bool watch(std::function<void()> changed) = 0;
    virtual void stopWatching() = 0;
};

} // namespace zib::native
