/*
 * Lets a test play the system side of screen capture step by step, without threads or real time.
 * Work handed to the queue lies there until runJobs or advance runs it, and only advance moves the
 * clock. The fake system keeps each stream it creates, so a test can fetch one, answer its start,
 * deliver samples to it or make it fail. Answers to starts, stops and display queries pass through
 * the queue and need a run of it to arrive, while samples and failures reach the delegate
 * directly, within the test's own call.
 */
#pragma once

#include "native/linux/capture_stream.h"

#include <deque>
#include <map>

// A capture queue on a virtual clock, run by the test on its own thread, and
// a capture system whose streams the test answers by hand: what the capturer
// asked for (configurations, starts, stops) is recorded, and frames, stops and
// start answers arrive when the test says.
namespace zibtest {

using zib::native::CaptureQueue;

class ManualCaptureQueue : public CaptureQueue {
public:
    void async(std::function<void()> job) override { _jobs.push_back(std::move(job)); }
    // Runs the job at once, ahead of anything queued by async, and does not drain the queue.
    void sync(const std::function<void()>& job) override { _run(job); }
    // True only while a job or a timer runs through _run. Code a test reaches directly, for
    // instance through deliver, sees false unless the test wraps the call in sync.
    bool isCurrent() const override { return _running; }
    TimerId startTimer(std::int64_t delayNs, std::function<void()> fire) override {
        const TimerId id = _nextId++;
        // A negative delay counts as zero. Even a zero delay does not fire here: the timer waits
        // for the next advance, for which advance(0) is enough.
        _timers.emplace(id, Timer{_now + std::max<std::int64_t>(delayNs, 0), std::move(fire)});
        return id;
    }
    void cancelTimer(TimerId id) override { _timers.erase(id); }
    std::int64_t nowNs() const override { return _now; }

    // Runs the queued jobs (and the jobs they queue), without moving the clock.
    void runJobs() {
        while (!_jobs.empty()) {
            // The job is taken off the queue before it runs, because it may queue more jobs
            // itself.
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            _run(job);
        }
    }
    // Moves the clock forward by ns, firing each timer at its time.
    void advance(std::int64_t ns) {
        const std::int64_t target = _now + ns;
        // Jobs already queued run at the old time, so the timers they start are measured from it
        // and can still fire within this advance.
        runJobs();
        for (;;) {
            // Searched afresh in each round, since a timer that fired may have started or
            // cancelled others. Timers due at the same time fire in the order they were started,
            // by their rising ids.
            auto next = std::min_element(_timers.begin(), _timers.end(), [](const auto& a, const auto& b) {
                return a.second.at < b.second.at || (a.second.at == b.second.at && a.first < b.first);
            });
            if (next == _timers.end() || next->second.at > target) {
                break;
            }
            // The clock stands at the timer's own time while it fires. With advance(100), a 40 ns
            // timer that restarts itself fires at 40 and 80; its next turn at 120 stays pending.
            _now = next->second.at;
            auto fire = std::move(next->second.fire);
            // Erased before it runs, so the callback may cancel its own id or start new timers
            // without disturbing the iterator.
            _timers.erase(next);
            _run(fire);
            runJobs();
        }
        _now = target;
    }
    std::size_t pendingTimers() const { return _timers.size(); }

private:
    struct Timer {
        std::int64_t at;
        std::function<void()> fire;
    };
    void _run(const std::function<void()>& job) {
        // The earlier value is put back instead of false, so that a sync inside a running job does
        // not make the rest of that job look as if it were off the queue.
        const bool was = _running;
        _running = true;
        job();
        _running = was;
    }

    std::int64_t _now = 1'000'000'000;
    std::deque<std::function<void()>> _jobs;
    std::map<TimerId, Timer> _timers;
    TimerId _nextId = 1;
    bool _running = false;
};

class FakeCaptureStream : public zib::native::CaptureStream {
public:
    FakeCaptureStream(CaptureQueue& queue, zib::native::StreamConfiguration configuration,
                      std::weak_ptr<zib::native::CaptureStreamDelegate> delegate)
        : configuration(configuration)
        , _queue(queue)
        , _delegate(std::move(delegate)) {}

    void start(std::function<void(std::optional<zib::native::CaptureError>)> done) override {
        started = true;
        _startDone = std::move(done);
        if (autoAnswer) {
            answerStart(autoAnswerError);
        }
    }
    void stop(std::function<void()> done) override {
        stopped = true;
        // Answered through the queue whatever autoAnswer says; the delegate is not told of a stop
        // that was asked for.
        _queue.async(std::move(done));
    }

    void answerStart(std::optional<zib::native::CaptureError> error = std::nullopt) {
        // Uses up the callback kept by start, so it may be called once for each start, and only
        // when autoAnswer has not answered already.
        _queue.async([done = std::move(_startDone), error] { done(error); });
    }
    void deliver(const zib::native::VideoSample& sample) {
        // The stream does not keep its delegate alive; once the delegate is gone, samples and
        // failures are dropped.
        if (auto delegate = _delegate.lock()) {
            delegate->streamDidOutputVideo(this, sample);
        }
    }
    void fail(const zib::native::CaptureError& error) {
        if (auto delegate = _delegate.lock()) {
            delegate->streamDidStop(this, error);
        }
    }

    zib::native::StreamConfiguration configuration;
    bool started = false;
    bool stopped = false;
    bool autoAnswer = true;
    std::optional<zib::native::CaptureError> autoAnswerError;

private:
    // Held by reference: the queue must outlive the stream's use of it.
    CaptureQueue& _queue;
    std::weak_ptr<zib::native::CaptureStreamDelegate> _delegate;
    std::function<void(std::optional<zib::native::CaptureError>)> _startDone;
};

class FakeCaptureSystem : public zib::native::CaptureSystem {
public:
    void shareableDisplays(CaptureQueue& queue, std::function<void(std::vector<zib::native::CaptureDisplay>,
                                                                   std::optional<zib::native::CaptureError>)>
                                                    done) override {
        // The lists are read when the job runs, not when the question is asked, so a test may
        // still change them in between.
        queue.async([this, done = std::move(done)] { done(displays, displaysError); });
    }
    std::shared_ptr<zib::native::CaptureStream>
    createStream(CaptureQueue& queue, const zib::native::CaptureDisplay&,
                 const zib::native::StreamConfiguration& configuration,
                 std::weak_ptr<zib::native::CaptureStreamDelegate> delegate) override {
        auto stream = std::make_shared<FakeCaptureStream>(queue, configuration, std::move(delegate));
        stream->autoAnswer = autoAnswer;
        // One error is used up for each stream created, in order: with two queued, the first two
        // streams fail to start and the third succeeds. It takes effect only if autoAnswer is on.
        stream->autoAnswerError =
            nextStartErrors.empty() ? std::nullopt : std::optional(nextStartErrors.front());
        if (!nextStartErrors.empty()) {
            nextStartErrors.pop_front();
        }
        streams.push_back(stream);
        return stream;
    }
    void declareUserActivity() override { ++userActivity; }

    std::shared_ptr<FakeCaptureStream> last() const { return streams.empty() ? nullptr : streams.back(); }

    std::vector<zib::native::CaptureDisplay> displays{{"crtc-1", 0, 0, 1920, 1080}};
    std::optional<zib::native::CaptureError> displaysError;
    std::deque<zib::native::CaptureError> nextStartErrors;
    bool autoAnswer = true;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams;
    int userActivity = 0;
};

} // namespace zibtest
