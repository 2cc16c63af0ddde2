#include "rtc/gst/ice_consent.h"

namespace zib::rtc::gst {
namespace {

bool hasProperty(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

} // namespace

bool requireIceConsent(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) {
        return false;
    }
    bool required = false;
    // The ICE implementation wraps its agent; the agent is where the
    // keepalive kind is set.
    if (hasProperty(ice, "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent != nullptr && hasProperty(agent, "keepalive-conncheck")) {
            g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            required = true;
        }
        if (agent != nullptr) {
            g_object_unref(agent);
        }
    }
    g_object_unref(ice);
    return required;
}

} // namespace zib::rtc::gst
