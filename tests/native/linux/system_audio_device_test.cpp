/*
 * Drives a recording audio device with hand-built sample buffers and checks what reaches its
 * delegate and its log. The fixture attaches a delegate, initializes recording and starts it
 * before each test, so a test begins with a device that delivers. Buffers go in through
 * processAudioSampleBuffer, come out as 16-bit mono with a frame-based sample time, and the
 * delegate keeps copies to compare. Buffers the device cannot read leave no delivery, and the log
 * lines show how often it complained.
 */
#include "native/linux/system_audio_device.h"
#include "tests/app/core/log_tail.h"

#include <gtest/gtest.h>

using namespace zib::native;

namespace {

struct Delivery {
    double sampleTime;
    int bus;
    std::vector<std::int16_t> samples;
};

// Copies the frames out of the pointer it is given, so a test can read them after
// processAudioSampleBuffer has returned. One value per frame is taken, which relies on the
// delivery being mono.
class RecordingDelegate : public AudioDeviceDelegate {
public:
    void deliverRecordedData(const AudioTimestamp& timestamp, int busNumber, std::size_t frameCount,
                             const std::int16_t* samples) override {
        deliveries.push_back({timestamp.sampleTime, busNumber, {samples, samples + frameCount}});
    }
    std::vector<Delivery> deliveries;
};

// The buffer only borrows a and b, so the arrays must outlive the call that processes it. With
// buffers at 1 and channels at 2, a holds interleaved frames; with buffers at 2, a and b hold one
// channel each.
AudioSampleBuffer floatBuffer(std::size_t frames, std::size_t buffers, int channels, const float* a,
                              const float* b = nullptr) {
    AudioSampleBuffer buffer;
    buffer.formatFlags = kAudioFormatFlagIsFloat;
    buffer.frameCount = frames;
    buffer.bufferCount = buffers;
    buffer.channelsPerBuffer = channels;
    buffer.buffers[0] = a;
    buffer.buffers[1] = b;
    return buffer;
}

class SystemAudioDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        device.initializeWithDelegate(delegate);
        device.initializeRecording();
        device.startRecording();
    }
    int logged(const char* text) {
        return static_cast<int>(log.lines().join(QLatin1Char('\n')).count(QString::fromUtf8(text)));
    }

    SystemAudioDevice device;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    zibtest::LogTail log;
};

TEST_F(SystemAudioDeviceTest, ConvertsFloatSamplesToClampedSixteenBitMono) {
    // The scale is 32767 and fractions are cut off: 0.5 gives 16383.5 and so 16383, and -0.99999
    // gives about -32766.7 and so -32766. Only out-of-range input reaches -32768, since -1.0 gives
    // -32767. NAN becomes silence.
    const float mono[] = {1.0f, -1.0f, 0.5f, 2.0f, -2.0f, 0.00002f, -0.99999f, NAN};
    device.processAudioSampleBuffer(floatBuffer(8, 1, 1, mono));
    ASSERT_EQ(delegate->deliveries.size(), 1u);
    EXPECT_EQ(delegate->deliveries[0].bus, 1);
    EXPECT_EQ(delegate->deliveries[0].samples,
              (std::vector<std::int16_t>{32767, -32767, 16383, 32767, -32768, 0, -32766, 0}));
}

TEST_F(SystemAudioDeviceTest, StereoLayoutsAreAveraged) {
    // Both layouts hold the frames (0.5, -0.5) and (1.0, 0.0), whose means are 0 and 0.5, so
    // either must give 0 and 16383.
    const float interleaved[] = {0.5f, -0.5f, 1.0f, 0.0f};
    const float left[] = {0.5f, 1.0f};
    const float right[] = {-0.5f, 0.0f};
    device.processAudioSampleBuffer(floatBuffer(2, 1, 2, interleaved));
    device.processAudioSampleBuffer(floatBuffer(2, 2, 1, left, right));
    ASSERT_EQ(delegate->deliveries.size(), 2u);
    for (const auto& delivery : delegate->deliveries) {
        EXPECT_EQ(delivery.samples, (std::vector<std::int16_t>{0, 16383}));
    }
}

TEST_F(SystemAudioDeviceTest, SampleTimesCountDeliveredFrames) {
    std::vector<float> silence(480, 0.0f);
    device.processAudioSampleBuffer(floatBuffer(480, 1, 1, silence.data()));
    device.processAudioSampleBuffer(floatBuffer(480, 1, 1, silence.data()));
    ASSERT_EQ(delegate->deliveries.size(), 2u);
    EXPECT_EQ(delegate->deliveries[0].sampleTime, 0.0);
    EXPECT_EQ(delegate->deliveries[1].sampleTime, 480.0);
}

// Twelve calls, six kinds sent twice, may leave just two lines about dropping audio; the other
// kinds are dropped without such a line.
TEST_F(SystemAudioDeviceTest, UnreadableBuffersAreDroppedAndEachKindLoggedOnce) {
    std::vector<float> samples(2 * 8193, 0.25f);
    AudioSampleBuffer integer = floatBuffer(4, 1, 1, samples.data());
    integer.formatFlags = 0;
    AudioSampleBuffer noFormat = floatBuffer(4, 1, 1, samples.data());
    noFormat.hasFormat = false;
    AudioSampleBuffer threeBuffers = floatBuffer(4, 3, 1, samples.data(), samples.data());
    threeBuffers.buffers[2] = samples.data();
    for (int repeat = 0; repeat < 2; ++repeat) {
        device.processAudioSampleBuffer(integer);
        device.processAudioSampleBuffer(noFormat);
        device.processAudioSampleBuffer(threeBuffers);
        device.processAudioSampleBuffer(floatBuffer(8193, 1, 1, samples.data())); // beyond the scratch buffer
        device.processAudioSampleBuffer(floatBuffer(0, 1, 1, samples.data()));
        device.processAudioSampleBuffer(floatBuffer(4, 1, 3, samples.data())); // no known layout
    }
    EXPECT_TRUE(delegate->deliveries.empty());
    EXPECT_EQ(logged("[SystemAudioDevice] Unexpected audio format (flags: 0), dropping audio"), 1);
    EXPECT_EQ(
        logged("[SystemAudioDevice] Cannot extract audio buffer list (status: 0, size: 56), dropping audio"),
        1);
    EXPECT_EQ(logged("dropping audio"), 2);
}

TEST_F(SystemAudioDeviceTest, DeliversOnlyWhileRecordingToADelegate) {
    const float mono[] = {0.5f};
    device.stopRecording();
    device.processAudioSampleBuffer(floatBuffer(1, 1, 1, mono));
    device.startRecording();
    // Terminating while recording must clear both states, and it adds no second stopRecording
    // line.
    device.terminateDevice();
    EXPECT_FALSE(device.isRecording());
    EXPECT_FALSE(device.isInitialized());
    device.processAudioSampleBuffer(floatBuffer(1, 1, 1, mono));
    EXPECT_TRUE(delegate->deliveries.empty());
    EXPECT_EQ(logged("[SystemAudioDevice] stopRecording"), 1);
}

} // namespace
