#include "native/linux/app_src_sinks.h"
#include "rtc/gst/gst_elements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

using namespace zib::native;
namespace gst = zib::rtc::gst;

namespace {

// The ends where captured media enters GStreamer are flooded while their
// pipeline does not read: each keeps its few newest buffers, whatever the
// number pushed, and drops the oldest.
struct FloodCase {
    const char* name;
    std::size_t bound;
    // Makes the sink; returns its element and a push of the buffer numbered n
    // (its first byte is n).
    std::function<std::pair<GstElement*, std::function<void(int)>>()> make;
};

std::shared_ptr<const I420Frame> numberedFrame(int n) {
    constexpr int kSide = 16;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kSide * kSide * 3 / 2, nullptr);
    gst_buffer_memset(buffer, 0, static_cast<guint8>(n), gst_buffer_get_size(buffer));
    return std::make_shared<const I420Frame>(buffer, kSide, kSide);
}

const FloodCase kFloodCases[] = {
    {"video", 2,
     [] {
         auto sink = std::make_shared<AppSrcVideoSink>(30);
         return std::pair{sink->element(), std::function<void(int)>([sink](int n) {
                              sink->didCaptureVideoFrame(numberedFrame(n), (n + 1) * 33'000'000LL);
                          })};
     }},
    {"audio", 16,
     [] {
         auto sink = std::make_shared<AppSrcAudioSink>();
         return std::pair{sink->element(), std::function<void(int)>([sink](int n) {
                              const std::vector<std::int16_t> samples(480, static_cast<std::int16_t>(n));
                              sink->deliverRecordedData({}, 1, samples.size(), samples.data());
                          })};
     }},
};

class Received {
public:
    static void onHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer self) {
        guint8 first = 0;
        gst_buffer_extract(buffer, 0, &first, 1);
        auto* received = static_cast<Received*>(self);
        std::lock_guard lock(received->_lock);
        received->_numbers.push_back(first);
    }
    std::vector<int> numbers() {
        std::lock_guard lock(_lock);
        return _numbers;
    }

private:
    std::mutex _lock;
    std::vector<int> _numbers;
};

TEST(AppSrcSinksTest, AFloodedSourceKeepsItsNewestBuffersWithinItsBound) {
    constexpr int kPushed = 200;
    for (const auto& flood : kFloodCases) {
        SCOPED_TRACE(flood.name);
        auto [source, push] = flood.make();
        GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
        // A synchronised sink holds its first buffer while paused, so the
        // source's streaming thread stops reading and pushes pile up.
        GstElement* sink = gst::makeElement("fakesink");
        Received received;
        g_object_set(sink, "sync", TRUE, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(&Received::onHandoff), &received);
        gst::addAndLink(GST_BIN(pipeline), {source, sink});
        gst_element_set_state(pipeline, GST_STATE_PAUSED);

        guint64 highest = 0;
        for (int n = 0; n < kPushed; ++n) {
            push(n);
            highest = std::max(highest, gst_app_src_get_current_level_buffers(GST_APP_SRC(source)));
        }
        EXPECT_LE(highest, flood.bound);
        gst_app_src_end_of_stream(GST_APP_SRC(source));
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        gst::GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
        GstMessage* end = gst_bus_timed_pop_filtered(
            bus.get(), 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
        gst_message_unref(end);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);

        // What reached the sink: at most the held buffer and the bound, the
        // last one pushed among them.
        const auto numbers = received.numbers();
        ASSERT_FALSE(numbers.empty());
        EXPECT_LE(numbers.size(), flood.bound + 1);
        EXPECT_EQ(numbers.back(), kPushed - 1);
    }
}

} // namespace
