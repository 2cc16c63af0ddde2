/*
 * Stands in for the media layer with devices whose streams and tracks write their stops and
 * disposals into one event list, so a test can check the order across objects. getDisplayMedia()
 * builds a stream with its tracks, hands it to the caller and keeps it in streams, where the test
 * can still reach the concrete objects to script failures or read counters. Futures come back
 * already completed or failed, except for a stop that the test holds. Errors are scripted as
 * optional texts and travel inside the future as RtcError.
 */
#pragma once

#include "rtc/media_stream.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zibtest {

// Media devices, streams and tracks that record what was done to them, in one
// shared event list ("stop audio1", "stop video1", "dispose stream1"). A track
// stop may be held until the test answers it; stops and disposals may fail.
class FakeMediaDevices : public zib::rtc::MediaDevices {
public:
    using Events = std::shared_ptr<std::vector<std::string>>;

    // Counts its stops and lets a test choose how they end. The choice is made at the time of the
    // call, so it can be changed between two stops.
    class Track : public zib::rtc::MediaStreamTrack {
    public:
        Track(std::string id, std::string kind, Events events)
            : _id(std::move(id))
            , _kind(std::move(kind))
            , _events(std::move(events)) {}

        std::string id() const override { return _id; }
        std::string kind() const override { return _kind; }
        bool enabled() const override { return _enabled; }
        void setEnabled(bool enabled) override { _enabled = enabled; }
        zib::Future<void> stop() override {
            // Recorded before the outcome is chosen, so held and failed stops appear in the events
            // and in the count as well.
            _events->push_back("stop " + _id);
            ++stops;
            // Holding comes before stopError, which is not looked at while this is set.
            if (holdStop) {
                return heldStop.future();
            }
            if (stopError) {
                return zib::Future<void>::failed(std::make_exception_ptr(zib::rtc::RtcError(*stopError)));
            }
            return zib::Future<void>::completed();
        }

        int stops = 0;
        std::optional<std::string> stopError;
        bool holdStop = false;
        // The test completes this to let a held stop finish.
        zib::Completer<void> heldStop;

    private:
        std::string _id;
        std::string _kind;
        Events _events;
        bool _enabled = true;
    };

    // Keeps its tracks as the concrete Track type, so that a test can script them, and hands them
    // out through the base interface.
    class Stream : public zib::rtc::MediaStream {
    public:
        Stream(std::string id, Events events)
            : _id(std::move(id))
            , _events(std::move(events)) {}

        std::string id() const override { return _id; }
        std::vector<std::shared_ptr<zib::rtc::MediaStreamTrack>> videoTracks() const override {
            // Builds a new vector of base pointers. The tracks themselves are shared, so a stop
            // through this list reaches the objects the test holds.
            return {video.begin(), video.end()};
        }
        std::vector<std::shared_ptr<zib::rtc::MediaStreamTrack>> audioTracks() const override {
            return {audio.begin(), audio.end()};
        }
        zib::Future<void> dispose() override {
            // Disposing does not touch the tracks, so a missing "stop" event means that the code
            // under test did not stop them.
            _events->push_back("dispose " + _id);
            ++disposals;
            if (disposeError) {
                return zib::Future<void>::failed(std::make_exception_ptr(zib::rtc::RtcError(*disposeError)));
            }
            return zib::Future<void>::completed();
        }

        std::vector<std::shared_ptr<Track>> video;
        std::vector<std::shared_ptr<Track>> audio;
        int disposals = 0;
        std::optional<std::string> disposeError;

    private:
        std::string _id;
        Events _events;
    };

    zib::Future<std::vector<zib::rtc::DesktopSource>>
    desktopSources(std::vector<std::string> types) override {
        sourceRequests.push_back(std::move(types));
        // The requested types are recorded but do not filter the answer.
        return zib::Future<std::vector<zib::rtc::DesktopSource>>::completed(sources);
    }

    // Answers with a new stream of videoTracks video and audioTracks audio
    // tracks, numbered by request ("stream1", "video1", "audio1").
    zib::Future<std::shared_ptr<zib::rtc::MediaStream>> getDisplayMedia(nlohmann::json constraints) override {
        // Recorded before the error check, so a failed request also uses up a number: if the first
        // one fails, the next stream is "stream2".
        requests.push_back(std::move(constraints));
        if (displayMediaError) {
            return zib::Future<std::shared_ptr<zib::rtc::MediaStream>>::failed(
                std::make_exception_ptr(zib::rtc::RtcError(*displayMediaError)));
        }
        // Tracks take the number of the request, not one of their own: with videoTracks at 2, the
        // first request yields two tracks named "video1".
        const std::string n = std::to_string(requests.size());
        auto stream = std::make_shared<Stream>("stream" + n, events);
        for (int i = 0; i < videoTracks; ++i) {
            stream->video.push_back(std::make_shared<Track>("video" + n, "video", events));
        }
        for (int i = 0; i < audioTracks; ++i) {
            stream->audio.push_back(std::make_shared<Track>("audio" + n, "audio", events));
        }
        streams.push_back(stream);
        return zib::Future<std::shared_ptr<zib::rtc::MediaStream>>::completed(stream);
    }

    // True once sources or display media were asked for, even if the request failed.
    bool touched() const { return !sourceRequests.empty() || !requests.empty(); }

    std::vector<zib::rtc::DesktopSource> sources{{"7", "Screen 1", "screen"}, {"8", "Screen 2", "screen"}};
    int videoTracks = 1;
    int audioTracks = 1;
    std::optional<std::string> displayMediaError;

    std::vector<std::vector<std::string>> sourceRequests;
    std::vector<nlohmann::json> requests;
    std::vector<std::shared_ptr<Stream>> streams;
    // Shared with the streams and tracks, so they can still record after this object is gone.
    Events events = std::make_shared<std::vector<std::string>>();
};

} // namespace zibtest
