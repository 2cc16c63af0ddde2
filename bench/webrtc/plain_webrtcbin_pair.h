#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The reference of the WebRTC benchmarks: two webrtcbin peers in one process,
// driven directly through GStreamer's own API with none of our layer (no main
// loop hops, no wrappers). The offerer creates the channels, the pair
// negotiates with blocking promises and exchanges candidates straight from
// webrtcbin's threads. Messages are handled on the threads that deliver them.
std::string channelLabel(GstWebRTCDataChannel* channel);

class PlainWebrtcbinPair {
public:
    struct ChannelSpec {
        std::string label;
        bool ordered = true;
        int maxRetransmits = -1; // -1: reliable
    };
    using BinaryHandler = std::function<void(GstWebRTCDataChannel* channel, GBytes* data)>;
    using TextHandler = std::function<void(GstWebRTCDataChannel* channel, const gchar* text)>;

    PlainWebrtcbinPair();
    ~PlainWebrtcbinPair();

    // Creates the channels on the offerer, negotiates, and waits until every
    // channel is open on both sides. Returns the time from the offer request
    // (the channels exist by then) to the last channel open.
    std::chrono::nanoseconds connect(const std::vector<ChannelSpec>& channels);

    GstWebRTCDataChannel* offererChannel(const std::string& label) const;
    GstWebRTCDataChannel* answererChannel(const std::string& label) const;

    // Handlers for messages arriving at either side, on webrtcbin's threads.
    void setOnBinary(BinaryHandler handler) { _onBinary = std::move(handler); }
    void setOnText(TextHandler handler) { _onText = std::move(handler); }

private:
    struct Peer {
        GstElement* pipeline = nullptr;
        GstElement* webrtc = nullptr;
        std::vector<GstWebRTCDataChannel*> channels;
    };
    static void onIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer self);
    static void onDataChannel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer self);
    void watch(GstWebRTCDataChannel* channel);
    void channelOpened();
    Peer* other(GstElement* webrtc);

    Peer _offerer;
    Peer _answerer;
    BinaryHandler _onBinary;
    TextHandler _onText;
    std::mutex _mutex;
    std::condition_variable _changed;
    int _open = 0;
};
