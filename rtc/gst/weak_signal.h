#pragma once

#include "async/main_thread.h"

#include <glib-object.h>
#include <memory>
#include <utility>

// GObject signals whose handlers run on GStreamer threads and hold only a weak
// reference to the C++ object they report to: connectWeak gives the handler a
// std::weak_ptr<T>* as its data, and postWeak hands work to the main thread
// that runs only if the object still exists then. Used by the GStreamer
// implementation of the WebRTC layer.
namespace zib::rtc::gst {

template <typename T>
gulong connectWeak(gpointer instance, const char* signal, GCallback callback, std::weak_ptr<T> target) {
    auto* data = new std::weak_ptr<T>(std::move(target));
    return g_signal_connect_data(
        instance, signal, callback, data,
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); }, GConnectFlags(0));
}

// data: the handler's data from connectWeak<T>. fn(T&) runs on the main thread.
template <typename T, typename F>
void postWeak(gpointer data, F fn) {
    std::weak_ptr<T> target = *static_cast<std::weak_ptr<T>*>(data);
    postToMainThread([target = std::move(target), fn = std::move(fn)]() mutable {
        if (auto self = target.lock()) {
            fn(*self);
        }
    });
}

} // namespace zib::rtc::gst
