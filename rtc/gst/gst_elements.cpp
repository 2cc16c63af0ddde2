/*
 * Small helpers for building GStreamer pipelines, which turn the library's null and false results
 * into RtcError. An element is made, added to a bin and linked, and a ghost pad then opens the bin
 * to the outside. The bus helper logs problems and drops messages for pipelines whose bus nobody
 * reads.
 */
#include "rtc/gst/gst_elements.h"

#include "rtc/rtc_types.h"

namespace zib::rtc::gst {

// Looks the factory up without creating an element, so a missing plug-in can be detected without
// an exception.
bool elementExists(const char* factory) {
    GstPtr<GstElementFactory> found(gst_element_factory_find(factory));
    return found != nullptr;
}

// A null name lets GStreamer choose a unique one. The result carries a floating reference, which
// the bin it is added to takes over.
GstElement* makeElement(const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element) {
        throw RtcError(std::string("GStreamer element not available: ") + factory);
    }
    return element;
}

void addAndLink(GstBin* bin, const std::vector<GstElement*>& chain) {
    // Adding comes first in a pass of its own, because elements must share a parent before they
    // can be linked. For a, b, c the second pass links a to b and b to c; if one link fails, the
    // elements stay in the bin, which owns them.
    for (GstElement* element : chain) {
        gst_bin_add(bin, element);
    }
    GstElement* previous = nullptr;
    for (GstElement* element : chain) {
        if (previous && !gst_element_link(previous, element)) {
            throw RtcError(std::string("Cannot link ") + GST_ELEMENT_NAME(previous) + " to " +
                           GST_ELEMENT_NAME(element));
        }
        previous = element;
    }
}

void ghostPad(GstBin* bin, GstElement* element, const char* padName, const char* ghostName) {
    GstPtr<GstPad> target(gst_element_get_static_pad(element, padName));
    // A missing pad and a ghost name already used on the bin both end in the same error.
    if (!target || !gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new(ghostName, target.get()))) {
        throw RtcError(std::string("Cannot expose pad ") + ghostName);
    }
}

// The caller owns the returned caps and must unref them.
GstCaps* capsFromString(const std::string& text) {
    GstCaps* caps = gst_caps_from_string(text.c_str());
    if (!caps) {
        throw RtcError("Invalid caps: " + text);
    }
    return caps;
}

GstElement* makeCapsFilter(const std::string& caps) {
    // Parsing before creating the filter means bad caps text throws with no element left behind.
    GstCaps* parsed = capsFromString(caps);
    GstElement* filter = makeElement("capsfilter");
    g_object_set(filter, "caps", parsed, nullptr);
    // The filter holds its own reference after the property is set.
    gst_caps_unref(parsed);
    return filter;
}

void discardBusMessages(GstElement* pipeline) {
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
    // A sync handler runs in the thread that posts the message, so nothing has to poll the bus and
    // no message waits in its queue.
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* message, gpointer) {
            const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
            if (error || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
                GError* problem = nullptr;
                gchar* details = nullptr;
                if (error) {
                    gst_message_parse_error(message, &problem, &details);
                } else {
                    gst_message_parse_warning(message, &problem, &details);
                }
                g_warning("%s: %s (%s)", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), problem->message,
                          details ? details : "");
                g_clear_error(&problem);
                g_free(details);
            }
            // A handler that drops a message owns it: left alive, it would
            // keep its source element (and with it the pipeline) alive.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
}

std::string randomId() {
    gchar* text = g_uuid_string_random();
    // Copied because GLib allocated the text and it has to be released with g_free.
    std::string id(text);
    g_free(text);
    return id;
}

} // namespace zib::rtc::gst
