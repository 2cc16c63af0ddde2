#pragma once

#include <gst/gst.h>
#include <memory>
#include <string>
#include <vector>

// Small helpers for building bins and pipelines by hand: element creation that
// reports a missing plug-in as RtcError, linking a chain, ghosting a pad, and
// an owning pointer for GStreamer objects. Used by the local media code.
namespace zib::rtc::gst {

struct GstObjectUnref {
    void operator()(gpointer object) const {
        if (object) {
            gst_object_unref(object);
        }
    }
};
template <typename T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;

// True when the element factory is installed.
bool elementExists(const char* factory);

// A new element (floating reference); throws RtcError when the factory is missing.
GstElement* makeElement(const char* factory, const char* name = nullptr);

// Adds the elements to bin and links them in order; throws RtcError when a
// link fails (the bin keeps the elements).
void addAndLink(GstBin* bin, const std::vector<GstElement*>& chain);

// Exposes element's static pad padName on bin as a ghost pad called ghostName.
void ghostPad(GstBin* bin, GstElement* element, const char* padName, const char* ghostName);

// Caps from their text form; throws RtcError when the text does not parse.
GstCaps* capsFromString(const std::string& text);

// A capsfilter (floating) holding the caps given as text.
GstElement* makeCapsFilter(const std::string& caps);

// Makes pipeline's bus drop every message, passing errors and warnings to
// the GLib log first, for pipelines nobody watches (their bus would otherwise
// keep every message queued for the lifetime of the pipeline).
void discardBusMessages(GstElement* pipeline);

// A random identifier (UUID text) for tracks, streams and channel names.
std::string randomId();

} // namespace zib::rtc::gst
