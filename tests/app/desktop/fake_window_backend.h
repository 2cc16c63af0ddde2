/*
 * Replaces the window backend with one that writes its calls into a list owned by the test and
 * answers from public fields. An operation records itself first, then checks for a scripted
 * failure and then gives its scripted result, so refused calls are listed too. Answers are
 * completed at once, apart from icons while holdIcons is set.
 */
#pragma once

#include "app/desktop/backends/window_backend.h"
#include "channels/channel_exceptions.h"

#include <QString>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zibtest {

// A scripted window backend that records each call as "operation(arguments)".
// getWindows answers the scripted snapshots in turn and repeats the last one.
class FakeWindowBackend : public zib::WindowBackend {
public:
    using Snapshot = zib::protocol::WindowSnapshot;
    using Icon = std::optional<zib::protocol::WindowIconData>;

    // Keeps a reference to the list, which must outlive this object. The test can thus read the
    // calls even after giving the backend away.
    explicit FakeWindowBackend(std::vector<std::string>& calls)
        : _calls(calls) {}

    std::deque<Snapshot> snapshots;
    bool focusResult = true;
    bool boundsResult = true;
    std::map<std::string, zib::protocol::WindowIconData> icons; // by window id
    // When set, every operation fails with this error.
    std::optional<std::string> failure;
    // When set, every operation fails as a channel without a plug-in does.
    bool pluginMissing = false;
    // When set, getWindowIcon answers only when the test completes heldIcon.
    bool holdIcons = false;
    // Made anew by every held request, so it belongs to the latest one.
    std::optional<zib::Completer<Icon>> heldIcon;

    zib::Future<Snapshot> getWindows() override {
        _calls.push_back("getWindows()");
        if (failing()) {
            return failed<Snapshot>("getWindows");
        }
        Snapshot next = snapshots.empty() ? Snapshot{} : snapshots.front();
        // The last snapshot stays in the queue: with A and B scripted, three calls answer A, B and
        // B. An empty queue answers a default Snapshot.
        if (snapshots.size() > 1) {
            snapshots.pop_front();
        }
        return zib::Future<Snapshot>::completed(std::move(next));
    }

    zib::Future<bool> focusWindow(std::string id) override {
        _calls.push_back("focusWindow(" + id + ")");
        return failing() ? failed<bool>("focusWindow") : zib::Future<bool>::completed(focusResult);
    }

    zib::Future<bool> setWindowBounds(std::string id, double x, double y, double width,
                                      double height) override {
        // Numbers take Qt's default format, so a whole value such as 800.0 is recorded as "800".
        _calls.push_back(QStringLiteral("setWindowBounds(%1, %2, %3, %4, %5)")
                             .arg(QString::fromStdString(id))
                             .arg(x)
                             .arg(y)
                             .arg(width)
                             .arg(height)
                             .toStdString());
        return failing() ? failed<bool>("setWindowBounds") : zib::Future<bool>::completed(boundsResult);
    }

    zib::Future<Icon> getWindowIcon(std::string id) override {
        _calls.push_back("getWindowIcon(" + id + ")");
        // A scripted failure comes before holding, so heldIcon stays as it was when the call
        // fails.
        if (failing()) {
            return failed<Icon>("getWindowIcon");
        }
        if (holdIcons) {
            heldIcon.emplace();
            return heldIcon->future();
        }
        const auto icon = icons.find(id);
        // An id without a scripted icon gives an empty optional, which is a successful answer and
        // not a failure.
        return zib::Future<Icon>::completed(icon == icons.end() ? Icon() : Icon(icon->second));
    }

    zib::Future<void> setStreamingDisplayId(std::optional<std::string> displayId) override {
        // A missing display id is recorded as "none".
        _calls.push_back("setStreamingDisplayId(" + displayId.value_or("none") + ")");
        return failing() ? failed<void>("setStreamingDisplayId") : zib::Future<void>::completed();
    }

private:
    bool failing() const { return failure || pluginMissing; }

    // Call this only when failing() is true: without pluginMissing it reads *failure, which must
    // then hold a text.
    template <typename T>
    zib::Future<T> failed(const char* method) const {
        // A missing plug-in takes precedence over a scripted error text when both are set.
        if (pluginMissing) {
            return zib::Future<T>::failed(std::make_exception_ptr(zib::MissingPluginException(
                QStringLiteral("app.zibdev.window_manager"), QString::fromLatin1(method))));
        }
        return zib::Future<T>::failed(std::make_exception_ptr(std::runtime_error(*failure)));
    }

    std::vector<std::string>& _calls;
};

} // namespace zibtest
