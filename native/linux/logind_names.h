#pragma once

// Where systemd-logind answers on the system bus: its service, object and
// manager interface. Read by the sleep and wake monitor and the idle inhibitor.
namespace zib::native {

inline constexpr const char* kLogindService = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

} // namespace zib::native
