/*
 * Lets concurrent callers continue only after the single gst_init has finished.
 */
#include "rtc/gst/gst_runtime.h"

#include <gst/gst.h>

#include <mutex>

namespace zib::rtc::gst {

void ensureInitialized() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

} // namespace zib::rtc::gst
