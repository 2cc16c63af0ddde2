/*
 * Reaches through webrtcbin to its libnice agent and changes how that agent sends keepalives. A
 * step that finds nothing ends in null or false, not in an error.
 */
#include "rtc/gst/ice_consent.h"

#include <nice/agent.h>

namespace zib::rtc::gst {

GObject* iceAgentOf(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) {
        return nullptr;
    }
    // The ICE implementation wraps its agent.
    GObject* agent = nullptr;
    // Checked first because reading a property the class lacks makes GLib log a warning.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
        g_object_get(ice, "agent", &agent, nullptr);
    }
    g_object_unref(ice);
    // An agent of another type is released here, so the caller gets either a NiceAgent reference
    // to drop or null.
    if (agent != nullptr && !NICE_IS_AGENT(agent)) {
        g_object_unref(agent);
        agent = nullptr;
    }
    return agent;
}

bool requireIceConsent(GstElement* webrtc) {
    GObject* agent = iceAgentOf(webrtc);
    if (agent == nullptr) {
        return false;
    }
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    g_object_unref(agent);
    return true;
}

} // namespace zib::rtc::gst
