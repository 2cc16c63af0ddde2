#pragma once

// The desktop plug-ins of an X session, installed by zib-host at start-up when
// it has a display: the update checker, the display's capture for the WebRTC
// layer, and the handlers of the input injection, window manager, cursor
// monitor, display wake, launch-at-login and permissions channels. A headless
// host installs none; the application side then answers "no plug-in".
namespace zib::native {

// On the main thread, once, before the application logic starts.
void registerDesktopPlugins();

} // namespace zib::native
